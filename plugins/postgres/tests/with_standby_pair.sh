#!/usr/bin/env bash
# A primary and a streaming standby of the tests' own, on 127.0.0.1 at free ports, in a temporary
# folder that is taken away after: what a site with a standby runs, and what a failover manager
# does underneath, scripted.
#
#   with_standby_pair.sh COMMAND...   makes both, runs COMMAND, stops both on every way out
#
# The command sees:
#   CF_TEST_PAIR_PRIMARY   a libpq connection string of the primary's test database
#   CF_TEST_PAIR_STANDBY   the same of the standby
#   CF_TEST_PAIR_BOTH      the same naming both hosts, read-write wanted (as stations connect)
#   PGPASSWORD             the test role's password
#   CF_TEST_POSTGRES_URI   a postgresql:// URI of both, read-write wanted, password included
#   CF_TEST_PAIR_CONTROL   a program: "<program> caught-up" waits until the standby replayed all
#                          the primary wrote; "cut-replication" stops the standby's replication,
#                          so that what the primary commits from then on is lost in a failover;
#                          "stop-primary" stops the primary at once (-m immediate);
#                          "freeze-primary" stops its processes (SIGSTOP) and "kill-frozen" ends
#                          them (SIGKILL, never woken: a woken old primary would take writes);
#                          "promote" promotes the standby and waits until it takes writes, from
#                          then on the primary; "rejoin" makes the old primary, stopped, afresh
#                          as a standby of the new one (pg_basebackup) and waits until it streams.
#                          So the roles go back and forth, failover after failover.
# CF_TEST_PAIR_SYNC=1 asks for synchronous replication (synchronous_standby_names = '*' on both,
# as a manager keeps it): a commit is acknowledged only once a standby has it.
# Without the server programs the command runs without these (its tests skip).
# Run as root, the servers run as the unprivileged user cfpgtest (made when missing).
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 COMMAND..." >&2; exit 2; }

PGBIN=${CF_POSTGRES_BIN:-}
if [ -z "$PGBIN" ]; then
  for folder in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$folder/initdb" ] && [ -x "$folder/pg_ctl" ] && [ -x "$folder/pg_basebackup" ]; then
      PGBIN=$folder
      break
    fi
  done
fi
if [ -z "$PGBIN" ]; then
  echo "no PostgreSQL server programs found (Debian: apt-get install postgresql): the failover tests skip"
  exec "$@"
fi

SERVER_USER=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  SERVER_USER=cfpgtest
  if ! id "$SERVER_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$SERVER_USER"
  fi
fi
as_server_user() {
  if [ "$(id -un)" = "$SERVER_USER" ]; then "$@"; else (cd / && runuser -u "$SERVER_USER" -- "$@"); fi
}

free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  echo "no free port found" >&2
  exit 1
}

FOLDER=$(mktemp -d "${TMPDIR:-/tmp}/cfpair.XXXXXXXX")
PRIMARY=$FOLDER/primary
STANDBY=$FOLDER/standby
cleanup() {
  local status=$?
  # Processes a failed run left frozen would never take a stop.
  if [ -f "$FOLDER/frozen" ]; then
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$FOLDER/frozen"
  fi
  for data in "$PRIMARY" "$STANDBY"; do
    if [ -f "$data/postmaster.pid" ]; then
      as_server_user "$PGBIN/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$FOLDER"
  exit "$status"
}
trap cleanup EXIT
chmod 755 "$FOLDER"
chown "$SERVER_USER" "$FOLDER"

P1=$(free_port)
P2=$(free_port)
while [ "$P2" = "$P1" ]; do P2=$(free_port); done
ROLE=cfprofiles
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
echo "$PASSWORD" >"$FOLDER/password"
chown "$SERVER_USER" "$FOLDER/password"
chmod 600 "$FOLDER/password"

as_server_user "$PGBIN/initdb" -D "$PRIMARY" -U "$SERVER_USER" --auth-local=peer --auth-host=scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 --pwfile="$FOLDER/password" --no-sync >"$FOLDER/initdb.log" 2>&1 ||
  { cat "$FOLDER/initdb.log" >&2; exit 1; }
cat >"$PRIMARY/pg_hba.conf" <<EOF
local all $SERVER_USER peer
host all all 127.0.0.1/32 scram-sha-256
host replication all 127.0.0.1/32 scram-sha-256
EOF
# Asynchronous replication: a failover loses what the standby had not received.
cat >>"$PRIMARY/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
port = $P1
fsync = off
max_connections = 40
wal_level = replica
max_wal_senders = 4
log_min_messages = warning
EOF
as_server_user "$PGBIN/pg_ctl" -D "$PRIMARY" -l "$FOLDER/primary.log" -w start >/dev/null ||
  { cat "$FOLDER/primary.log" >&2; exit 1; }
export PGPASSWORD=$PASSWORD
"$PGBIN/psql" "host=127.0.0.1 port=$P1 dbname=postgres user=$SERVER_USER" -v ON_ERROR_STOP=1 -q \
  -v role="$ROLE" -v password="$PASSWORD" >/dev/null <<'EOF'
CREATE ROLE :"role" LOGIN CREATEDB CREATEROLE PASSWORD :'password';
CREATE DATABASE :"role" OWNER :"role";
EOF

# The standby: a base backup of the primary that streams from it (-R writes primary_conninfo).
as_server_user env PGPASSWORD="$PASSWORD" "$PGBIN/pg_basebackup" -h 127.0.0.1 -p "$P1" -U "$SERVER_USER" \
  -D "$STANDBY" -R -X stream --no-sync --checkpoint=fast >"$FOLDER/basebackup.log" 2>&1 || { cat "$FOLDER/basebackup.log" >&2; exit 1; }
sed -i "s/^port = $P1\$/port = $P2/" "$STANDBY/postgresql.conf"
as_server_user "$PGBIN/pg_ctl" -D "$STANDBY" -l "$FOLDER/standby.log" -w start >/dev/null ||
  { cat "$FOLDER/standby.log" >&2; exit 1; }

# Synchronous from now on, once there is a standby to wait for (the standby copies it in a
# rejoin, as a manager keeps it on both).
if [ "${CF_TEST_PAIR_SYNC:-}" = 1 ]; then
  for port in "$P1" "$P2"; do
    "$PGBIN/psql" "host=127.0.0.1 port=$port dbname=postgres user=$SERVER_USER" -v ON_ERROR_STOP=1 -q \
      -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "ALTER SYSTEM SET synchronous_commit = on" \
      -c "SELECT pg_reload_conf()" >/dev/null
  done
fi
# Which data folder and port are primary and standby now: promote swaps them.
echo "$PRIMARY $P1 $STANDBY $P2" >"$FOLDER/roles"
chown "$SERVER_USER" "$FOLDER/roles"
cat >"$FOLDER/control" <<EOF
#!/usr/bin/env bash
set -euo pipefail
export PGPASSWORD='$PASSWORD'
read -r primary_data primary_port standby_data standby_port <"$FOLDER/roles"
primary="host=127.0.0.1 port=\$primary_port dbname=postgres user=$SERVER_USER connect_timeout=2"
standby="host=127.0.0.1 port=\$standby_port dbname=postgres user=$SERVER_USER connect_timeout=2"
run() { if [ "\$(id -un)" = "$SERVER_USER" ]; then "\$@"; else (cd / && runuser -u "$SERVER_USER" -- "\$@"); fi; }
# The postmaster of the primary and its children.
primary_processes() {
  local postmaster
  postmaster=\$(head -n 1 "\$primary_data/postmaster.pid")
  echo "\$postmaster"
  ps -o pid= --ppid "\$postmaster" || true
}
case "\${1:-}" in
  caught-up)
    lsn=\$("$PGBIN/psql" "\$primary" -Atc "SELECT pg_current_wal_lsn()")
    for _ in \$(seq 200); do
      [ "\$("$PGBIN/psql" "\$standby" -Atc "SELECT pg_last_wal_replay_lsn() >= '\$lsn'")" = t ] && exit 0
      sleep 0.05
    done
    exit 1 ;;
  cut-replication)
    "$PGBIN/psql" "\$standby" -qc "ALTER SYSTEM SET primary_conninfo = ''" -c "SELECT pg_reload_conf()" >/dev/null
    for _ in \$(seq 200); do
      [ "\$("$PGBIN/psql" "\$standby" -Atc "SELECT count(*) FROM pg_stat_wal_receiver")" = 0 ] && exit 0
      sleep 0.05
    done
    exit 1 ;;
  stop-primary) run "$PGBIN/pg_ctl" -D "\$primary_data" -m immediate -w stop >/dev/null ;;
  freeze-primary)
    primary_processes >"$FOLDER/frozen"
    while read -r pid; do kill -STOP "\$pid" 2>/dev/null || true; done <"$FOLDER/frozen" ;;
  kill-frozen)
    while read -r pid; do kill -KILL "\$pid" 2>/dev/null || true; done <"$FOLDER/frozen"
    rm -f "$FOLDER/frozen" ;;
  promote)
    run "$PGBIN/pg_ctl" -D "\$standby_data" -w promote >/dev/null
    echo "\$standby_data \$standby_port \$primary_data \$primary_port" >"$FOLDER/roles" ;;
  rejoin)
    # The old primary is the standby now (promote swapped them): made afresh from the new one,
    # so that nothing it held beyond what the new primary has survives.
    rm -rf "\$standby_data"
    run env PGPASSWORD='$PASSWORD' "$PGBIN/pg_basebackup" -h 127.0.0.1 -p "\$primary_port" -U "$SERVER_USER" \\
      -D "\$standby_data" -R -X stream --no-sync --checkpoint=fast >"$FOLDER/basebackup.log" 2>&1
    run sed -i "s/^port = .*\\\$/port = \$standby_port/" "\$standby_data/postgresql.conf"
    run "$PGBIN/pg_ctl" -D "\$standby_data" -l "\$standby_data.log" -w start >/dev/null
    for _ in \$(seq 200); do
      [ "\$("$PGBIN/psql" "\$primary" -Atc "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")" -ge 1 ] && exit 0
      sleep 0.05
    done
    exit 1 ;;
  *) echo "usage: \$0 caught-up|cut-replication|stop-primary|freeze-primary|kill-frozen|promote|rejoin" >&2; exit 2 ;;
esac
EOF
chmod 755 "$FOLDER/control"

export CF_TEST_PAIR_PRIMARY="host=127.0.0.1 port=$P1 dbname=$ROLE user=$ROLE sslmode=disable"
export CF_TEST_PAIR_STANDBY="host=127.0.0.1 port=$P2 dbname=$ROLE user=$ROLE sslmode=disable"
export CF_TEST_PAIR_BOTH="host=127.0.0.1,127.0.0.1 port=$P1,$P2 dbname=$ROLE user=$ROLE sslmode=disable target_session_attrs=read-write connect_timeout=2"
export CF_TEST_PAIR_CONTROL=$FOLDER/control
# As the single server's fixture gives it, for the suites' own fixture (a database per test).
export CF_TEST_POSTGRES_URI="postgresql://$ROLE:$PASSWORD@/$ROLE?host=127.0.0.1,127.0.0.1&port=$P1,$P2&sslmode=disable&target_session_attrs=read-write&connect_timeout=2"
version=$("$PGBIN/postgres" --version | awk '{print $3}')
echo "== PostgreSQL $version: primary 127.0.0.1:$P1, standby 127.0.0.1:$P2"
"$@"
