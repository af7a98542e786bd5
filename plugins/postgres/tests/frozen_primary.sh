#!/usr/bin/env bash
# A primary that freezes (SIGSTOP of the postmaster and its children: the connections stay up,
# nothing answers), run inside with_standby_pair.sh:
#
#   frozen_primary.sh UPCTL
#
# Per-command `upctl set` stations against the connection naming both hosts, one in flight at
# the freeze (its commit held behind a row lock the frozen primary never hands over), one
# started after the freeze and before the promote, one after the promote; and two `upctl watch
# --json` started before the freeze, one with the plug-in's statement bound, one whose site
# lets statements run without end (statement_timeout = 0). Checked: every set ends, within
# generous bounds, either committed on the promoted standby or failed with a reason that says
# "timed out"; one that said it failed stored nothing; each watch outlives the freeze and
# prints the commit made on the promoted standby. The old primary stays frozen until
# everything is checked, since killing it would end the stations' sessions for them. Prints
# "figure: " lines (seconds each took) and ends 0 when everything held.
set -uo pipefail

UPCTL=${1:?usage: frozen_primary.sh UPCTL}
if [ -z "${CF_TEST_PAIR_CONTROL:-}" ]; then
  echo "no standby pair: the frozen primary test skips"
  exit 0
fi
command -v jq >/dev/null || { echo "jq is missing (Debian: apt-get install jq)" >&2; exit 1; }

# The keyword form naming both hosts (connect_timeout 2 s each); the password from PGPASSWORD.
URI=$CF_TEST_PAIR_BOTH
CONTEXT=Frozen
# The sets' statement bound, given in their string as a site may: a commit in flight at the
# freeze is given up 5 s (and a 10 s grace) after it was sent, not the 30 s taken when none is
# set, which keeps the test short.
SET_URI="$URI options='-c statement_timeout=5s'"
# The watches: the plug-in's own bounds, and a site's statements without end.
WATCHES=(default unbounded)
declare -A WATCH_URI=([default]="$URI" [unbounded]="$URI options='-c statement_timeout=0'")
# Generous bounds: the test checks that each station ends, not how fast. A set's own bounds
# are the connect timeout per host, the statement bound and its grace, then the reconnect
# budget (30 s) for finding out whether a commit cut off in flight was made.
SET_BOUND=60
WATCH_BOUND=60
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cffrozen.XXXXXXXX")
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a - b}'; }
upctl() { "$UPCTL" --source "$URI" --context "$CONTEXT" "$@"; }
control() { "$CF_TEST_PAIR_CONTROL" "$1" || fail "the pair's control step $1"; }

pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  exec 8>&- 2>/dev/null
  wait 2>/dev/null
  if [ -n "${CF_TEST_KEEP_FROZEN:-}" ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A set of its own process, in the background: WORK/NAME.{started,ended,status,err}.
start_set() {
  local name=$1
  (
    now >"$WORK/$name.started"
    "$UPCTL" --source "$SET_URI" --context "$CONTEXT" set "$name" k "$name-value" >/dev/null \
      2>"$WORK/$name.err" &
    set_pid=$!
    # The set goes with this subshell, whichever way the test ends.
    trap 'kill "$set_pid" 2>/dev/null; exit 143' TERM
    status=0
    wait "$set_pid" || status=$?
    now >"$WORK/$name.ended.new"
    echo "$status" >"$WORK/$name.status"
    mv "$WORK/$name.ended.new" "$WORK/$name.ended"
  ) &
  pids+=($!)
}
# Until FILE is there, or the clock reaches UNTIL (seconds since 1970).
wait_for_file() {
  local file=$1 until=$2
  while [ ! -f "$file" ] && [ "$(date +%s)" -lt "$until" ]; do sleep 0.05; done
  [ -f "$file" ]
}

for name in inflight before after; do
  upctl add "$name" k first >/dev/null || { echo "cannot seed the context" >&2; exit 1; }
done

declare -A watch_pid
for w in "${WATCHES[@]}"; do
  "$UPCTL" --source "${WATCH_URI[$w]}" --context "$CONTEXT" watch --json >"$WORK/watch.$w.out" 2>"$WORK/watch.$w.err" &
  watch_pid[$w]=$!
  pids+=($!)
done
# A watch prints only what comes after its first look: commits until each showed one.
all_printed() { [ "$(grep -l -F -- "$1" "$WORK"/watch.*.out 2>/dev/null | wc -l)" -eq "${#WATCHES[@]}" ]; }
for n in $(seq 60); do
  all_printed ready-token && break
  upctl add ready k "ready-token-$n" >/dev/null || fail "a warm-up commit failed"
  sleep 0.5
done
all_printed ready-token || { fail "a watch printed none of the warm-up commits"; exit 1; }

# A session of the primary's own holds the context's row, so that the next commit waits for it.
mkfifo "$WORK/holder.in"
psql "$CF_TEST_PAIR_PRIMARY" -At <"$WORK/holder.in" >"$WORK/holder.out" 2>&1 &
pids+=($!)
exec 8>"$WORK/holder.in"
echo "BEGIN; SELECT 'held' FROM userprofile.contexts FOR UPDATE;" >&8
for _ in $(seq 200); do grep -q held "$WORK/holder.out" && break; sleep 0.05; done
grep -q held "$WORK/holder.out" || { fail "the holder did not get the row: $(cat "$WORK/holder.out")"; exit 1; }

start_set inflight
waiting=0
for _ in $(seq 200); do
  waiting=$(psql "$CF_TEST_PAIR_PRIMARY" -Atc \
    "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND application_name = 'userprofile'")
  [ "$waiting" -ge 1 ] && break
  sleep 0.05
done
[ "$waiting" -ge 1 ] || fail "the in-flight set never waited for the row"

control freeze-primary
frozen=$(now)
start_set before
wait_for_file "$WORK/before.ended" $(($(date +%s) + SET_BOUND)) || fail "the set started on the frozen primary did not end within $SET_BOUND s"
control promote
promoted=$(now)
sets_until=$(($(date +%s) + SET_BOUND))
watches_until=$(($(date +%s) + WATCH_BOUND))
start_set after
# When each watch prints the commit made on the promoted standby, noted as it comes, while the
# sets are looked at.
for w in "${WATCHES[@]}"; do
  (
    while ! grep -q -F after-value "$WORK/watch.$w.out" && [ "$(date +%s)" -lt "$watches_until" ]; do sleep 0.05; done
    grep -q -F after-value "$WORK/watch.$w.out" && now >"$WORK/watch.$w.seen"
  ) &
  pids+=($!)
done

# Each set ended, and as it said: committed (stored on the new primary) or failed saying it
# timed out (and stored nothing).
promoted_uri="$CF_TEST_PAIR_STANDBY"
for name in inflight before after; do
  if ! wait_for_file "$WORK/$name.ended" "$sets_until"; then
    fail "set $name did not end within $SET_BOUND s of the promote"
    continue
  fi
  status=$(cat "$WORK/$name.status")
  took=$(seconds "$(cat "$WORK/$name.ended")" "$(cat "$WORK/$name.started")")
  stored=$("$UPCTL" --source "$promoted_uri" --context "$CONTEXT" export --json |
    jq -r --arg u "$name" '.users[$u].k // [] | join(",")')
  echo "figure: set $name: status $status after $took s$( [ "$status" = 0 ] || echo ": $(head -n 1 "$WORK/$name.err")")"
  case "$status" in
    0) [ "$stored" = "$name-value" ] || fail "set $name succeeded, but the promoted standby holds '$stored'" ;;
    3) grep -q 'timed out' "$WORK/$name.err" || fail "set $name failed without saying it timed out: $(cat "$WORK/$name.err")"
       [ "$stored" = first ] || fail "set $name failed, yet the promoted standby holds '$stored'" ;;
    4) grep -q 'timed out' "$WORK/$name.err" || fail "set $name's outcome is unknown without a timeout: $(cat "$WORK/$name.err")" ;;
    *) fail "set $name ended with status $status: $(cat "$WORK/$name.err")" ;;
  esac
done
[ "$(cat "$WORK/after.status" 2>/dev/null)" = 0 ] || fail "the set after the promote did not commit"

# Each watch rides the freeze out and prints the commit made on the promoted standby.
for w in "${WATCHES[@]}"; do
  if wait_for_file "$WORK/watch.$w.seen" $((watches_until + 1)); then
    seen=$(cat "$WORK/watch.$w.seen")
    echo "figure: watch $w printed the new primary's commit $(seconds "$seen" "$frozen") s after the freeze, $(seconds "$seen" "$promoted") s after the promote"
    jq -e -s 'any(.[]; .users.after.k == ["after-value"])' "$WORK/watch.$w.out" >/dev/null ||
      fail "watch $w printed no document with the new primary's value"
  else
    fail "watch $w did not print the new primary's commit within $WATCH_BOUND s of the promote"
  fi
  kill -0 "${watch_pid[$w]}" 2>/dev/null || fail "watch $w ended: $(cat "$WORK/watch.$w.err")"
done

control kill-frozen
if [ "$failures" -gt 0 ]; then
  for name in inflight before after; do echo "set $name: $(cat "$WORK/$name.err" 2>/dev/null)"; done
  for w in "${WATCHES[@]}"; do echo "watch $w: $(tail -5 "$WORK/watch.$w.err")"; done
  exit 1
fi
echo "the frozen primary was ridden out"
