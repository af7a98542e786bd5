#!/usr/bin/env bash
# A PostgreSQL server of the tests' own: a cluster made in a temporary folder, listening only on
# a private Unix socket, with a password-protected role and a database for the tests.
#
#   with_server.sh start STATE [--tcp | --wine]   makes and starts it (CTest: FIXTURES_SETUP)
#   with_server.sh stop STATE                     stops it, takes the folder away (FIXTURES_CLEANUP)
#   with_server.sh run STATE COMMAND...           runs COMMAND with the server's environment, or
#                                                 without it when none was started (tests skip)
#   with_server.sh [--tcp] COMMAND...             by hand: start, run COMMAND, stop on every way out
#
# STATE is a folder of the build's own (build/<preset>/postgres-server) where start keeps what
# run and stop need, owner-only: the test password is in it while the server runs.
# The command sees:
#   CF_TEST_POSTGRES_URI     postgresql:// URI of the test database (role, password, socket folder)
#   CF_TEST_POSTGRES_SERVER  a program that stops and starts the server: "<program> stop|start"
# With --tcp (for programs under Wine, which has no Unix sockets and cannot run that program
# and wait for it) the server listens on 127.0.0.1 too, at a free port, and:
#   CF_TEST_POSTGRES_URI     names host=127.0.0.1 and that port instead of the socket folder
#   CF_TEST_POSTGRES_SERVER_REQUESTS  a folder where a file NAME.request holding "stop" or
#                            "start" is carried out and answered with NAME.done, holding the
#                            control program's exit status
# --wine is --tcp with that folder named by its Windows path under Wine (drive Z: is the root).
# Run as root, the server runs as the unprivileged user cfpgtest (made when missing), since it
# refuses to run as root; run as anybody else, it runs as that user.
set -euo pipefail

usage() {
  echo "usage: $0 start STATE [--tcp | --wine] | stop STATE | run STATE COMMAND... | [--tcp] COMMAND..." >&2
  exit 2
}

find_server_programs() {
  local folder
  if [ -n "${CF_POSTGRES_BIN:-}" ]; then
    echo "$CF_POSTGRES_BIN"
    return
  fi
  # The newest installed server version.
  for folder in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$folder/initdb" ] && [ -x "$folder/pg_ctl" ] && [ -x "$folder/postgres" ]; then
      echo "$folder"
      return
    fi
  done
}

# Stops the server of STATE and takes its folder away; nothing to do when none runs.
stop_server() {
  local state=$1 FOLDER= DATA= PGBIN= SERVER_USER= SERVING=
  [ -f "$state/environment" ] || { rm -rf "$state"; return 0; }
  # shellcheck disable=SC1091
  . "$state/environment"
  if [ -n "$SERVING" ]; then
    kill "$SERVING" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$SERVING" 2>/dev/null || break; sleep 0.05; done
  fi
  if [ -n "$DATA" ] && [ -f "$DATA/postmaster.pid" ]; then
    if [ "$(id -un)" = "$SERVER_USER" ]; then
      "$PGBIN/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null 2>&1 || true
    else
      (cd / && runuser -u "$SERVER_USER" -- "$PGBIN/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null 2>&1) || true
    fi
  fi
  [ -n "$FOLDER" ] && rm -rf "$FOLDER"
  rm -rf "$state"
}

# Makes and starts a server, keeping what run and stop need in STATE. Mode: socket, tcp, wine.
start_server() {
  local state=$1 mode=$2
  stop_server "$state"  # one left over by an interrupted run
  PGBIN=$(find_server_programs)
  if [ -z "$PGBIN" ]; then
    echo "no PostgreSQL server programs found (Debian: apt-get install postgresql): the PostgreSQL tests skip"
    return 0
  fi
  SERVER_USER=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    SERVER_USER=cfpgtest
    if ! id "$SERVER_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$SERVER_USER"
    fi
  fi

  FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/cfpg.XXXXXXXX")
  DATA=$FOLDER/data
  SERVING=
  local socket=$FOLDER/socket port=5432 listen= started=0  # the port names the socket file only
  if [ "$mode" != socket ]; then
    # A loopback port nobody listens on now; the server's start fails if one takes it meanwhile.
    for _ in $(seq 50); do
      port=$((20000 + RANDOM % 30000))
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    listen=127.0.0.1
  fi
  # Whatever fails from here takes the server and the folder away again.
  trap 'status=$?; trap - EXIT; [ "$started" -eq 0 ] || [ ! -f "$DATA/postmaster.pid" ] ||
        as_server_user "$PGBIN/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null 2>&1 || true
        rm -rf "$FOLDER" "$state"; exit "$status"' EXIT

  mkdir -p "$socket"
  chmod 755 "$FOLDER"
  chown -R "$SERVER_USER" "$FOLDER"
  chmod 700 "$socket"

  # The server's own superuser is the server user, reached by peer authentication; every other
  # role logs in with a password (SCRAM).
  as_server_user "$PGBIN/initdb" -D "$DATA" -U "$SERVER_USER" --auth-local=peer --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$FOLDER/initdb.log" 2>&1 || { cat "$FOLDER/initdb.log" >&2; exit 1; }
  cat >"$DATA/pg_hba.conf" <<EOF
local all $SERVER_USER peer
local all all scram-sha-256
EOF
  if [ "$mode" != socket ]; then
    echo "host all all 127.0.0.1/32 scram-sha-256" >>"$DATA/pg_hba.conf"
  fi

  # fsync off: the tests stop the server, but never the machine, so the files stay whole.
  # Committed work survives an immediate stop, since synchronous_commit stays on.
  cat >>"$DATA/postgresql.conf" <<EOF
listen_addresses = '$listen'
unix_socket_directories = '$socket'
port = $port
fsync = off
full_page_writes = off
max_connections = 60
log_min_messages = warning
# The deadlock test waits this long for the server to break the cycle.
deadlock_timeout = 300ms
EOF

  cat >"$FOLDER/server" <<EOF
#!/usr/bin/env bash
# Stops (fast: sessions are ended, open transactions rolled back) or starts the test server.
set -euo pipefail
case "\${1:-}" in
  stop)  mode=fast ;;
  start) mode= ;;
  *) echo "usage: \$0 stop|start" >&2; exit 2 ;;
esac
run() { if [ "\$(id -un)" = "$SERVER_USER" ]; then "\$@"; else (cd / && runuser -u "$SERVER_USER" -- "\$@"); fi; }
if [ "\$1" = stop ]; then
  run "$PGBIN/pg_ctl" -D "$DATA" -m "\$mode" -w stop >/dev/null
else
  run "$PGBIN/pg_ctl" -D "$DATA" -l "$FOLDER/server.log" -w start >/dev/null
fi
EOF
  chmod 755 "$FOLDER/server"
  chown "$SERVER_USER" "$FOLDER/server"

  started=1
  "$FOLDER/server" start || { cat "$FOLDER/server.log" >&2; exit 1; }

  # A role with a password and a database of its own; CREATEDB so that tests can make fresh
  # databases, CREATEROLE so that they can make station and reader roles of fewer
  # rights. The password is written only to the owner-only STATE, taken away with the server.
  local password role=cfprofiles uri requests= requests_given= version
  password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  as_server_user "$PGBIN/psql" -h "$socket" -p "$port" -d postgres -v ON_ERROR_STOP=1 -q \
    -v role="$role" -v password="$password" >/dev/null <<'EOF'
CREATE ROLE :"role" LOGIN CREATEDB CREATEROLE PASSWORD :'password';
CREATE DATABASE :"role" OWNER :"role";
EOF

  version=$("$PGBIN/postgres" --version | awk '{print $3}')
  if [ "$mode" != socket ]; then
    uri="postgresql://$role:$password@/$role?host=127.0.0.1&port=$port"
    requests=$FOLDER/requests
    requests_given=$requests
    if [ "$mode" = wine ]; then requests_given="Z:${requests//\//\\}"; fi
    mkdir -p "$requests"
    # Carries out the requests one at a time, as they come, away from the caller's output (CTest
    # waits for whatever holds its pipes).
    (
      trap 'exit 0' TERM
      while :; do
        for request in "$requests"/*.request; do
          [ -f "$request" ] || continue
          code=0
          case "$(head -n 1 "$request" | tr -d '\r')" in
            stop) "$FOLDER/server" stop >/dev/null 2>&1 || code=$? ;;
            start) "$FOLDER/server" start >/dev/null 2>&1 || code=$? ;;
            *) code=2 ;;
          esac
          rm -f "$request"
          echo "$code" >"${request%.request}.answer"
          mv "${request%.request}.answer" "${request%.request}.done"
        done
        sleep 0.05
      done
    ) </dev/null >/dev/null 2>&1 &
    SERVING=$!
    echo "== PostgreSQL $version on 127.0.0.1:$port and $socket (role $role, password not shown)"
  else
    uri="postgresql://$role:$password@/$role?host=$socket&port=$port"
    echo "== PostgreSQL $version on $socket (role $role, password not shown)"
  fi

  mkdir -p "$state"
  chmod 700 "$state"
  (
    umask 077
    {
      printf 'FOLDER=%q DATA=%q PGBIN=%q SERVER_USER=%q SERVING=%q\n' "$FOLDER" "$DATA" "$PGBIN" "$SERVER_USER" "$SERVING"
      printf 'export CF_TEST_POSTGRES_URI=%q\n' "$uri"
      printf 'export CF_TEST_POSTGRES_SERVER=%q\n' "$FOLDER/server"
      if [ -n "$requests_given" ]; then printf 'export CF_TEST_POSTGRES_SERVER_REQUESTS=%q\n' "$requests_given"; fi
    } >"$state/environment.new"
    mv "$state/environment.new" "$state/environment"
  )
  trap - EXIT
}

as_server_user() {
  if [ "$(id -un)" = "$SERVER_USER" ]; then
    "$@"
  else
    # The server's user may not read the caller's working directory.
    (cd / && runuser -u "$SERVER_USER" -- "$@")
  fi
}

case "${1:-}" in
  start)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    case "${3:-}" in
      '') start_server "$2" socket ;;
      --tcp) start_server "$2" tcp ;;
      --wine) start_server "$2" wine ;;
      *) usage ;;
    esac
    ;;
  stop)
    [ $# -eq 2 ] || usage
    stop_server "$2"
    ;;
  run)
    [ $# -ge 3 ] || usage
    # A state whose folder is gone (the machine restarted since) names no server.
    if [ -f "$2/environment" ] && [ -d "$(FOLDER=; . "$2/environment"; echo "$FOLDER")" ]; then
      # shellcheck disable=SC1091
      . "$2/environment"
    fi
    shift 2
    exec "$@"
    ;;
  '')
    usage
    ;;
  *)
    mode=socket
    if [ "$1" = --tcp ]; then
      mode=tcp
      shift
    fi
    [ $# -gt 0 ] || usage
    state=$(mktemp -d "${TMPDIR:-/tmp}/cfpg-state.XXXXXXXX")
    trap 'stop_server "$state"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    (start_server "$state" "$mode")
    [ -f "$state/environment" ] || exit 1
    # shellcheck disable=SC1091
    . "$state/environment"
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
esac
