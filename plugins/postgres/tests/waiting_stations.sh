#!/usr/bin/env bash
# Many waiting stations and an administrator on one server, run inside with_server.sh (a server
# of this test's own, CF_TEST_POSTGRES_MAX_CONNECTIONS=100: the default slots, 3 of them kept for
# superusers):
#
#   waiting_stations.sh UPCTL [STATIONS]
#
# STATIONS (90 unless given) `upctl watch --json` processes wait on one context. Checked: each
# holds exactly one session while it waits and after it printed a change; an administrator's
# `upctl set` from another process commits while they all hold theirs, and every watch prints
# it; `psql` still connects. Prints "figure: " lines and ends 0 when everything held.
set -uo pipefail

UPCTL=${1:?usage: waiting_stations.sh UPCTL [STATIONS]}
STATIONS=${2:-90}
if [ -z "${CF_TEST_POSTGRES_URI:-}" ]; then
  echo "no PostgreSQL server: the waiting stations test skips"
  exit 0
fi
command -v psql >/dev/null || { echo "psql is missing (Debian: apt-get install postgresql-client)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is missing (Debian: apt-get install jq)" >&2; exit 1; }

# The password goes in PGPASSWORD, as a site gives it, not in the process list.
PGPASSWORD=$(sed -E 's#^postgresql://[^:/@]*:([^@]*)@.*#\1#' <<<"$CF_TEST_POSTGRES_URI")
export PGPASSWORD
URI=$(sed -E 's#^(postgresql://[^:/@]*):[^@]*@#\1@#' <<<"$CF_TEST_POSTGRES_URI")
CONTEXT=Waiting
# Bounds of this test, generous: it checks that things happen, not how fast.
BOUND=30
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cfwaiting.XXXXXXXX")
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN {printf "%.2f", a - b}'; }
upctl() { "$UPCTL" --source "$URI" --context "$CONTEXT" "$@"; }
sql() { psql "$URI" -Atc "$1"; }

pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null
  if [ -n "${CF_TEST_KEEP_WAITING:-}" ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each station's sessions, told apart by the application name it connects with.
sessions_per_station() {
  sql "SELECT application_name, count(*) FROM pg_stat_activity
       WHERE application_name LIKE 'station-%' GROUP BY application_name"
}
# Fails when a watch ended or a station holds more than one session; SESSIONS_HELD is set to
# how many stations hold one.
check_sessions() {
  local when=$1 listing
  listing=$(sessions_per_station)
  SESSIONS_HELD=$(grep -c . <<<"$listing")
  local doubled
  doubled=$(awk -F'|' '$2 > 1' <<<"$listing")
  [ -z "$doubled" ] || fail "$when: stations holding more than one session: $(tr '\n' ' ' <<<"$doubled")"
}
watches_alive() {
  local i
  for i in $(seq "$STATIONS"); do
    if ! kill -0 "${pids[$((i - 1))]}" 2>/dev/null; then
      fail "watch $i ended: $(head -c 300 "$WORK/w$i.err")"
      return 1
    fi
  done
}
# Waits until every watch's output holds TOKEN; prints how many do.
printed_by() { grep -l -F -- "$1" "$WORK"/w*.out 2>/dev/null | wc -l; }
wait_printed() {
  local token=$1 until=$(($(date +%s) + BOUND))
  while [ "$(printed_by "$token")" -lt "$STATIONS" ] && [ "$(date +%s)" -lt "$until" ]; do sleep 0.1; done
  [ "$(printed_by "$token")" -eq "$STATIONS" ]
}

max=$(sql "SHOW max_connections")
reserved=$(sql "SHOW superuser_reserved_connections")
echo "figure: server: max_connections $max, superuser_reserved_connections $reserved"
[ "$STATIONS" -lt $((max - reserved - 2)) ] ||
  { echo "$STATIONS stations leave no slot for the administrator and psql at max_connections $max" >&2; exit 1; }

# The context (and the schema) made before the stations come.
upctl add admin note first >/dev/null || { echo "cannot seed the context" >&2; exit 1; }

started=$(now)
for i in $(seq "$STATIONS"); do
  PGAPPNAME=station-$i "$UPCTL" --source "$URI" --context "$CONTEXT" watch --json \
    >"$WORK/w$i.out" 2>"$WORK/w$i.err" &
  pids+=($!)
done

# Every station holds its session.
until=$(($(date +%s) + BOUND))
while :; do
  watches_alive || break
  check_sessions "while the watches started"
  [ "$SESSIONS_HELD" -ge "$STATIONS" ] && break
  [ "$(date +%s)" -ge "$until" ] && break
  sleep 0.2
done
[ "$SESSIONS_HELD" -eq "$STATIONS" ] || fail "$SESSIONS_HELD of $STATIONS stations hold a session after ${BOUND} s"
echo "figure: $STATIONS watches started, each holding its session, in $(since "$started") s"

# A watch prints only commits after its first look: the administrator commits until every
# watch has shown one, so that all of them are waiting.
ready=0
until=$(($(date +%s) + BOUND))
while [ "$(printed_by "ready-token")" -lt "$STATIONS" ] && [ "$(date +%s)" -lt "$until" ]; do
  ready=$((ready + 1))
  upctl add ready k "ready-token-$ready" >/dev/null 2>>"$WORK/admin.err" || fail "a warm-up commit failed"
  sleep 0.5
done
[ "$(printed_by "ready-token")" -eq "$STATIONS" ] ||
  fail "only $(printed_by "ready-token") of $STATIONS watches printed any of $ready commits"

check_sessions "all waiting"
echo "figure: sessions per waiting station: 1 (stations holding one: $SESSIONS_HELD of $STATIONS, none more)"
held=$(sql "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()")
echo "figure: client sessions on the server while the stations wait: $held"

# The administrator's commit, from a process of its own, while every station holds its session.
token="admin-$RANDOM$RANDOM"
set_started=$(now)
if upctl set admin note "$token" >/dev/null 2>"$WORK/admin.err"; then
  echo "figure: the administrator's set committed in $(since "$set_started") s"
else
  fail "the administrator's set failed: $(cat "$WORK/admin.err")"
fi
if wait_printed "$token"; then
  echo "figure: seconds from the administrator's set until all $STATIONS watches printed it: $(since "$set_started")"
else
  fail "$(printed_by "$token") of $STATIONS watches printed the administrator's commit within ${BOUND} s"
fi
# What each printed is that commit's profile.
wrong=0
for i in $(seq "$STATIONS"); do
  jq -e -s --arg t "$token" 'any(.[]; .users.admin.note == [$t])' "$WORK/w$i.out" >/dev/null 2>&1 ||
    wrong=$((wrong + 1))
done
[ "$wrong" -eq 0 ] || fail "$wrong watches printed no document with the administrator's value"

# Still one session each, now that each has read the change; and room for someone else.
watches_alive
check_sessions "after the change"
[ "$SESSIONS_HELD" -eq "$STATIONS" ] || fail "$SESSIONS_HELD of $STATIONS stations hold a session after the change"
if [ "$(psql "$URI" -Atc 'SELECT 1' 2>"$WORK/psql.err")" = 1 ]; then
  echo "figure: psql connects beside the $STATIONS stations"
else
  fail "psql cannot connect beside the stations: $(cat "$WORK/psql.err")"
fi

if [ "$failures" -gt 0 ]; then
  for i in $(seq "$STATIONS"); do [ -s "$WORK/w$i.err" ] && { echo "watch $i:"; head -5 "$WORK/w$i.err"; }; done | head -40
  exit 1
fi
echo "$STATIONS waiting stations and the administrator held"
