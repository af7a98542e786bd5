#!/usr/bin/env bash
# A PostgreSQL server of the tests' own: a cluster made in a temporary folder, listening on a
# private Unix socket and, with TLS by a certificate of a throw-away CA, on 127.0.0.1 and on the
# machine's own network address (if it has one; only connections from this machine are let in
# there), with a password-protected role and a database for the tests.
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
#   CF_TEST_POSTGRES_PORT    the TCP port it listens on
#   CF_TEST_POSTGRES_CA      the throw-away CA's certificate, which signed the server's (for the
#                            name localhost only); CF_TEST_POSTGRES_OTHER_CA one of another CA.
#                            Both unset when the openssl program is missing (TLS tests skip).
#   CF_TEST_POSTGRES_OUTER_ADDRESS  the machine's own IPv4 address that is not loopback, which
#                            the server listens on too; unset when the machine has none
# With --tcp (for programs under Wine, which has no Unix sockets and cannot run that program
# and wait for it):
#   CF_TEST_POSTGRES_URI     names host=127.0.0.1 and the port instead of the socket folder
#   CF_TEST_POSTGRES_SERVER_REQUESTS  a folder where a file NAME.request holding "stop" or
#                            "start" is carried out and answered with NAME.done, holding the
#                            control program's exit status
# --wine is --tcp with that folder named by its Windows path under Wine (drive Z: is the root).
# CF_TEST_POSTGRES_MAX_CONNECTIONS sets the server's max_connections (60 unless given; a test of
# how many stations a server of the default 100 holds gives that).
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
  case "${CF_TEST_POSTGRES_MAX_CONNECTIONS:-60}" in
    '' | *[!0-9]*) echo "CF_TEST_POSTGRES_MAX_CONNECTIONS is not a number" >&2; exit 2 ;;
  esac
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
  local socket=$FOLDER/socket port listen=127.0.0.1 outer started=0
  # A loopback port nobody listens on now; the server's start fails if one takes it meanwhile.
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  # The machine's own address, for the tests of connections that leave it (as far as the
  # client can tell).
  outer=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$' | grep -v '^127\.' | head -n 1 || true)
  if [ -n "$outer" ]; then listen="$listen,$outer"; fi
  # Whatever fails from here takes the server and the folder away again.
  trap 'status=$?; trap - EXIT; [ "$started" -eq 0 ] || [ ! -f "$DATA/postmaster.pid" ] ||
        as_server_user "$PGBIN/pg_ctl" -D "$DATA" -m immediate -w stop >/dev/null 2>&1 || true
        rm -rf "$FOLDER" "$state"; exit "$status"' EXIT

  mkdir -p "$socket"
  make_certificates "$FOLDER/tls"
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
  echo "host all all 127.0.0.1/32 scram-sha-256" >>"$DATA/pg_hba.conf"
  if [ -n "$outer" ]; then echo "host all all $outer/32 scram-sha-256" >>"$DATA/pg_hba.conf"; fi

  # fsync off: the tests stop the server, but never the machine, so the files stay whole.
  # Committed work survives an immediate stop, since synchronous_commit stays on.
  cat >>"$DATA/postgresql.conf" <<EOF
listen_addresses = '$listen'
unix_socket_directories = '$socket'
port = $port
fsync = off
full_page_writes = off
max_connections = ${CF_TEST_POSTGRES_MAX_CONNECTIONS:-60}
log_min_messages = warning
# The deadlock test waits this long for the server to break the cycle.
deadlock_timeout = 300ms
EOF
  if [ -f "$FOLDER/tls/server.crt" ]; then
    cat >>"$DATA/postgresql.conf" <<EOF
ssl = on
ssl_cert_file = '$FOLDER/tls/server.crt'
ssl_key_file = '$FOLDER/tls/server.key'
EOF
  fi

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
  local password role=cfprofiles uri requests= requests_given= version ca= other_ca=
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
  else
    uri="postgresql://$role:$password@/$role?host=$socket&port=$port"
  fi
  echo "== PostgreSQL $version on $socket and ${listen//,/ and }, port $port (role $role, password not shown)"
  if [ -f "$FOLDER/tls/server.crt" ]; then
    ca=$FOLDER/tls/ca.crt other_ca=$FOLDER/tls/other-ca.crt
    if [ "$mode" = wine ]; then ca="Z:${ca//\//\\}" other_ca="Z:${other_ca//\//\\}"; fi
  fi

  mkdir -p "$state"
  chmod 700 "$state"
  (
    umask 077
    {
      printf 'FOLDER=%q DATA=%q PGBIN=%q SERVER_USER=%q SERVING=%q\n' "$FOLDER" "$DATA" "$PGBIN" "$SERVER_USER" "$SERVING"
      printf 'export CF_TEST_POSTGRES_URI=%q\n' "$uri"
      printf 'export CF_TEST_POSTGRES_SERVER=%q\n' "$FOLDER/server"
      printf 'export CF_TEST_POSTGRES_PORT=%q\n' "$port"
      if [ -n "$ca" ]; then printf 'export CF_TEST_POSTGRES_CA=%q CF_TEST_POSTGRES_OTHER_CA=%q\n' "$ca" "$other_ca"; fi
      if [ -n "$outer" ]; then printf 'export CF_TEST_POSTGRES_OUTER_ADDRESS=%q\n' "$outer"; fi
      if [ -n "$requests_given" ]; then printf 'export CF_TEST_POSTGRES_SERVER_REQUESTS=%q\n' "$requests_given"; fi
    } >"$state/environment.new"
    mv "$state/environment.new" "$state/environment"
  )
  trap - EXIT
}

# A throw-away CA (valid for two days), the server's certificate signed by it for the name
# localhost alone, and a second CA that signed nothing, in FOLDER. Nothing when the openssl
# program is missing: the server then runs without TLS.
make_certificates() {
  local folder=$1 serial
  if ! command -v openssl >/dev/null; then
    echo "no openssl program (Debian: apt-get install openssl): the test server runs without TLS, its TLS tests skip"
    return 0
  fi
  mkdir -p "$folder"
  cat >"$folder/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = userprofile tests CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2)
  serial=0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  (
    cd "$folder"
    umask 077
    openssl req -x509 -new -config openssl.cnf -extensions ca "${key[@]}" -keyout ca.key -out ca.crt &&
      openssl req -x509 -new -config openssl.cnf -extensions ca "${key[@]}" -subj "/CN=another CA" \
        -keyout other-ca.key -out other-ca.crt &&
      openssl req -new -config openssl.cnf "${key[@]}" -subj "/CN=localhost" -keyout server.key -out server.csr &&
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial "$serial" -days 2 \
        -extfile openssl.cnf -extensions server -out server.crt
  ) >"$folder/openssl.log" 2>&1 || { cat "$folder/openssl.log" >&2; exit 1; }
  # Only the server's key stays private (the server insists); the certificates are for anyone.
  rm -f "$folder/ca.key" "$folder/other-ca.key" "$folder/server.csr"
  chmod 755 "$folder"
  chmod 644 "$folder/ca.crt" "$folder/other-ca.crt" "$folder/server.crt"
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
