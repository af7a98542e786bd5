#!/usr/bin/env bash
# Runs a command against a PostgreSQL server of its own: a cluster made in a temporary folder,
# listening only on a private Unix socket, with a password-protected role and a database for the
# tests. The server and the folder are taken away on every way out.
#
#   plugins/postgres/tests/with_server.sh ctest --preset default -L postgres -V
#   plugins/postgres/tests/with_server.sh --tcp ctest --preset windows
#
# The command sees:
#   CF_TEST_POSTGRES_URI     postgresql:// URI of the test database (role, password, socket folder)
#   CF_TEST_POSTGRES_SERVER  a program that stops and starts the server: "<program> stop|start"
# With --tcp (for programs under Wine, which has no Unix sockets and cannot run that program
# and wait for it) the server listens on 127.0.0.1 too, at a free port, and:
#   CF_TEST_POSTGRES_URI     names host=127.0.0.1 and that port instead of the socket folder
#   CF_TEST_POSTGRES_SERVER_REQUESTS  a folder where a file NAME.request holding "stop" or
#                            "start" is carried out and answered with NAME.done, holding the
#                            control program's exit status
# Run as root, the server runs as the unprivileged user cfpgtest (made when missing), since it
# refuses to run as root; run as anybody else, it runs as that user.
set -euo pipefail

TCP=0
if [ "${1:-}" = --tcp ]; then
  TCP=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 [--tcp] COMMAND [ARGUMENT...]" >&2
  exit 2
fi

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
  echo "no PostgreSQL server programs found (Debian: apt-get install postgresql)" >&2
  exit 1
}

PGBIN=$(find_server_programs)
SERVER_USER=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  SERVER_USER=cfpgtest
  if ! id "$SERVER_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$SERVER_USER"
  fi
fi

as_server_user() {
  if [ "$(id -un)" = "$SERVER_USER" ]; then
    "$@"
  else
    # The server's user may not read the caller's working directory.
    (cd / && runuser -u "$SERVER_USER" -- "$@")
  fi
}

FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/cfpg.XXXXXXXX")
DATA=$FOLDER/data
SOCKET=$FOLDER/socket
PORT=5432  # names the socket file only: nothing listens on TCP
LISTEN=
STARTED=0
SERVING=
if [ "$TCP" -eq 1 ]; then
  # A loopback port nobody listens on now; the server's start fails if one takes it meanwhile.
  for _ in $(seq 50); do
    PORT=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || break
  done
  LISTEN=127.0.0.1
fi

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$SERVING" ]; then
    kill "$SERVING" 2>/dev/null || true
    wait "$SERVING" 2>/dev/null || true
  fi
  if [ "$STARTED" -eq 1 ] && [ -f "$DATA/postmaster.pid" ]; then
    as_server_user "$PGBIN/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$FOLDER"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$SOCKET"
chmod 755 "$FOLDER"
chown -R "$SERVER_USER" "$FOLDER"
chmod 700 "$SOCKET"

# The server's own superuser is the server user, reached by peer authentication; every other
# role logs in with a password (SCRAM).
as_server_user "$PGBIN/initdb" -D "$DATA" -U "$SERVER_USER" --auth-local=peer --auth-host=scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 >"$FOLDER/initdb.log" 2>&1 || { cat "$FOLDER/initdb.log" >&2; exit 1; }
cat >"$DATA/pg_hba.conf" <<EOF
local all $SERVER_USER peer
local all all scram-sha-256
EOF
if [ "$TCP" -eq 1 ]; then
  echo "host all all 127.0.0.1/32 scram-sha-256" >>"$DATA/pg_hba.conf"
fi

# fsync off: the tests stop the server, but never the machine, so the files stay whole.
# Committed work survives an immediate stop, since synchronous_commit stays on.
cat >>"$DATA/postgresql.conf" <<EOF
listen_addresses = '$LISTEN'
unix_socket_directories = '$SOCKET'
port = $PORT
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

STARTED=1
"$FOLDER/server" start || { cat "$FOLDER/server.log" >&2; exit 1; }

# A role with a password and a database of its own; CREATEDB so that tests can make fresh
# databases. The password exists only in this environment and is never written to a file.
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
ROLE=cfprofiles
as_server_user "$PGBIN/psql" -h "$SOCKET" -p "$PORT" -d postgres -v ON_ERROR_STOP=1 -q \
  -v role="$ROLE" -v password="$PASSWORD" >/dev/null <<'EOF'
CREATE ROLE :"role" LOGIN CREATEDB PASSWORD :'password';
CREATE DATABASE :"role" OWNER :"role";
EOF

export CF_TEST_POSTGRES_SERVER="$FOLDER/server"
VERSION=$("$PGBIN/postgres" --version | awk '{print $3}')
if [ "$TCP" -eq 1 ]; then
  export CF_TEST_POSTGRES_URI="postgresql://$ROLE:$PASSWORD@/$ROLE?host=127.0.0.1&port=$PORT"
  export CF_TEST_POSTGRES_SERVER_REQUESTS="$FOLDER/requests"
  mkdir -p "$CF_TEST_POSTGRES_SERVER_REQUESTS"
  # Carries out the requests one at a time, as they come.
  (
    trap 'exit 0' TERM
    while :; do
      for request in "$CF_TEST_POSTGRES_SERVER_REQUESTS"/*.request; do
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
  echo "== PostgreSQL $VERSION on 127.0.0.1:$PORT and $SOCKET (role $ROLE, password not shown)"
else
  export CF_TEST_POSTGRES_URI="postgresql://$ROLE:$PASSWORD@/$ROLE?host=$SOCKET&port=$PORT"
  echo "== PostgreSQL $VERSION on $SOCKET (role $ROLE, password not shown)"
fi

status=0
"$@" || status=$?
exit "$status"
