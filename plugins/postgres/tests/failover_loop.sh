#!/usr/bin/env bash
# Failovers back and forth under load, run inside with_standby_pair.sh:
#
#   failover_loop.sh UPCTL ROUNDS
#
# Station processes add a value of their own in a loop (upctl per command, each recording what
# was acknowledged), two `upctl watch --json` and one `upctl shell` station look on. Each round
# stops the primary (the last round freezes it instead), promotes the standby and makes the old
# primary afresh as the new standby, so the roles swap every round. With asynchronous
# replication (CF_TEST_PAIR_SYNC unset) each round first cuts the replication, so that what is
# committed from then on until the stop is lost.
# Checked: every acknowledged value is stored at the end, except (async) those committed while
# the replication was cut; no commit was applied twice (one revision per commit); after each
# failover the shell station's export, after a refresh, is the new primary's; each watch survived
# and its prints add up to the final state, printing no commit twice.
# Prints "figure: " lines (recovery seconds, sessions) and ends 0 when everything held.
set -uo pipefail

UPCTL=${1:?usage: failover_loop.sh UPCTL ROUNDS}
ROUNDS=${2:?usage: failover_loop.sh UPCTL ROUNDS}
STATIONS=4
if [ -z "${CF_TEST_PAIR_CONTROL:-}" ]; then
  echo "no standby pair: the failover loop skips"
  exit 0
fi
command -v jq >/dev/null || { echo "jq is missing (Debian: apt-get install jq)" >&2; exit 1; }

MODE=async
[ "${CF_TEST_PAIR_SYNC:-}" = 1 ] && MODE=sync
# The keyword form naming both hosts; the password comes from PGPASSWORD.
URI=$CF_TEST_PAIR_BOTH
# Every revision's record kept, so that the records tell each commit apart at the end.
export CF_USERPROFILE_KEPT_REVISIONS=1000000
CONTEXT=Loop
WORK=$(mktemp -d "${TMPDIR:-/tmp}/cfloop.XXXXXXXX")
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
now() { date +%s.%N; }
upctl() { "$UPCTL" --source "$URI" --context "$CONTEXT" "$@"; }
control() { "$CF_TEST_PAIR_CONTROL" "$1" || fail "the pair's control step $1"; }

pids=()
cleanup() {
  local status=$?
  touch "$WORK/stop"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null
  if [ -n "${CF_TEST_KEEP_LOOP:-}" ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT

# The phase a commit starts and ends in tells whether it may be lost: a phase of 3r+1 is a
# round's cut replication (async), 3r+2 its stopped or frozen primary before the promote.
echo 0 >"$WORK/phase"
set_phase() { echo "$1" >"$WORK/phase.new" && mv "$WORK/phase.new" "$WORK/phase"; }

station() {
  local n=$1 i=0 start status
  while [ ! -f "$WORK/stop" ]; do
    if [ -f "$WORK/pause" ]; then
      touch "$WORK/paused.$n"
      sleep 0.02
      continue
    fi
    i=$((i + 1))
    start=$(cat "$WORK/phase")
    upctl add "s$n" log "$(printf '%06d' "$i")" >/dev/null 2>>"$WORK/s$n.err"
    status=$?
    echo "$(printf '%06d' "$i") $status $start $(cat "$WORK/phase") $(now)" >>"$WORK/s$n.acks"
  done
}

pause_stations() {
  rm -f "$WORK"/paused.*
  touch "$WORK/pause"
  for _ in $(seq 600); do
    [ "$(ls "$WORK" | grep -c '^paused\.')" -eq "$STATIONS" ] && return 0
    sleep 0.05
  done
  fail "the stations did not pause"
}
resume_stations() { rm -f "$WORK/pause" "$WORK"/paused.*; }

# The stored context as the users' map, sorted.
stored_users() { upctl export --json | jq -S '.users'; }

# The shell station: a refresh and an export through its one session, its answer compared.
# `shell_view N` prints the users of its N-th export. It runs in a command substitution, a
# subshell: the count of exports asked for is kept by the caller, which a subshell cannot change.
shell_exports=0
shell_view() {
  local n=$1
  printf 'refresh\nexport --json\n' >&7
  for _ in $(seq 600); do
    if [ "$(jq -s length "$WORK/shell.out" 2>/dev/null || echo 0)" -ge "$n" ]; then
      jq -s -S ".[$((n - 1))].users" "$WORK/shell.out"
      return
    fi
    sleep 0.05
  done
  echo "the shell station did not answer" >&2
}

# A station whose commit was in flight when the primary froze gives up on it after the
# statement bound (and a grace), then asks the new primary whether it was made: the site's bound
# of 5 s, not the 30 s taken when none is set, keeps the frozen round short.
psql "$CF_TEST_PAIR_BOTH" -qc "ALTER ROLE CURRENT_USER SET statement_timeout = '5s'" >/dev/null ||
  { echo "cannot set the role's statement bound" >&2; exit 1; }
# Seed the context, then start the lookers-on and the stations.
upctl add seed k v >/dev/null || { echo "cannot seed the context" >&2; exit 1; }
mkfifo "$WORK/shell.in"
"$UPCTL" --source "$URI" --context "$CONTEXT" shell --keep-going <"$WORK/shell.in" >"$WORK/shell.out" 2>"$WORK/shell.err" &
pids+=($!)
exec 7>"$WORK/shell.in"
for w in 1 2; do
  # The program itself, not the function around it, so that its pid is the watch's.
  "$UPCTL" --source "$URI" --context "$CONTEXT" watch --json >"$WORK/watch$w.out" 2>"$WORK/watch$w.err" &
  pids+=($!)
  watch_pids[$w]=$!
done
sleep 0.5
for n in $(seq "$STATIONS"); do
  station "$n" &
  pids+=($!)
done

recoveries=()
for round in $(seq 0 $((ROUNDS - 1))); do
  base=$((3 * round))
  sleep 1.5
  if [ "$MODE" = async ]; then
    control caught-up
    set_phase $((base + 1))
    control cut-replication
    sleep 1
  fi
  if [ "$round" -eq $((ROUNDS - 1)) ]; then how=freeze-primary; else how=stop-primary; fi
  set_phase $((base + 2))
  control "$how"
  sleep 0.5
  control promote
  promoted=$(now)
  set_phase $((base + 3))
  # With synchronous replication the new primary takes commits once it has a standby again.
  if [ "$MODE" = sync ]; then
    [ "$how" = freeze-primary ] && control kill-frozen
    control rejoin
  fi
  # Every station commits again on the new primary (async: with a frozen old one still holding
  # its connections) before the old primary is taken away.
  for n in $(seq "$STATIONS"); do
    for _ in $(seq 600); do
      first=$(awk -v t="$promoted" '$2 == 0 && $5 > t {print $5; exit}' "$WORK/s$n.acks")
      [ -n "$first" ] && break
      sleep 0.05
    done
    if [ -z "$first" ]; then
      fail "round $round: station $n made no commit within 30 s of the promote"
    else
      recoveries+=("$(awk -v a="$first" -v b="$promoted" 'BEGIN {printf "%.2f", a - b}')")
    fi
  done
  if [ "$MODE" = async ]; then
    [ "$how" = freeze-primary ] && control kill-frozen
    control rejoin
  fi
  sleep 1
  pause_stations
  truth=$(stored_users)
  shell_exports=$((shell_exports + 1))
  view=$(shell_view "$shell_exports")
  if [ "$view" != "$truth" ]; then
    fail "round $round ($how): the shell station's view after a refresh is not the new primary's"
    diff <(echo "$view") <(echo "$truth") | head -20
    echo "$view" >"$WORK/view.$round"; echo "$truth" >"$WORK/truth.$round"
    tail -5 "$WORK/shell.err"
  fi
  if [ "$round" -eq 0 ]; then
    sessions=$(psql "$CF_TEST_PAIR_BOTH" -Atc \
      "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND pid <> pg_backend_pid()")
    echo "figure: $MODE: sessions held by 3 waiting processes (watches, shell station), stations paused: $sessions"
  fi
  resume_stations
done

touch "$WORK/stop"
for n in $(seq "$STATIONS"); do wait "${pids[$((2 + n))]}" 2>/dev/null; done
final=$(stored_users)

# Every acknowledged value is stored, but for those the cut replication may have lost (async);
# a value whose commit failed (status 3) is not stored; none twice.
lost=0
acknowledged=0
for n in $(seq "$STATIONS"); do
  stored=$(echo "$final" | jq -r --arg u "s$n" '.[$u].log // [] | .[]')
  while read -r value status start end _; do
    present=no
    grep -qx "$value" <<<"$stored" && present=yes
    # May be lost: committed to the old primary while its replication was cut (until it was
    # stopped or frozen, which comes a moment after its phase begins).
    may_lose=no
    if [ "$MODE" = async ]; then
      for p in $(seq "$start" "$end"); do [ $((p % 3)) -ne 0 ] && may_lose=yes; done
    fi
    if [ "$status" = 0 ]; then
      acknowledged=$((acknowledged + 1))
      if [ $present = no ]; then
        if [ $may_lose = yes ]; then lost=$((lost + 1)); else fail "station $n: acknowledged $value lost (phases $start..$end)"; fi
      fi
    elif [ "$status" = 3 ] && [ $present = yes ]; then
      fail "station $n: $value failed (status 3) but is stored"
    fi
  done <"$WORK/s$n.acks"
  unknown=$(awk '$2 == 4' "$WORK/s$n.acks" | wc -l)
  failed=$(awk '$2 != 0 && $2 != 4' "$WORK/s$n.acks" | wc -l)
  echo "figure: $MODE: station $n: $(wc -l <"$WORK/s$n.acks") commands, $failed failed, $unknown outcome unknown"
done
echo "figure: $MODE: $ROUNDS failovers, $acknowledged acknowledged commits, $lost lost with the cut replication"
[ "$MODE" = async ] && [ "$lost" -eq 0 ] && fail "async: the cut replication lost nothing (the case was not made)"

# One revision per commit: no commit applied twice, none recorded twice.
twice=$(psql "$CF_TEST_PAIR_BOTH" -Atc "SELECT count(*) FROM (SELECT writer, sequence FROM userprofile.revisions
  GROUP BY writer, sequence HAVING count(*) > 1) twice")
[ "$twice" = 0 ] || fail "$twice commits are recorded twice"
for n in $(seq "$STATIONS"); do
  revisions=$(psql "$CF_TEST_PAIR_BOTH" -Atc "SELECT count(*) FROM userprofile.revision_users r
    JOIN userprofile.contexts c ON c.id = r.context_id
    WHERE userprofile.readable_text(c.name) = '$CONTEXT' AND userprofile.readable_text(r.user_name) = 's$n'")
  values=$(echo "$final" | jq --arg u "s$n" '.[$u].log // [] | length')
  [ "$revisions" = "$values" ] || fail "station $n: $values values stored by $revisions revisions"
done

# The watches: still running, their prints adding up to the final state, no commit printed twice.
for w in 1 2; do
  watched=""
  for _ in $(seq 300); do
    # A watch that fell behind prints the whole state, the seed user included.
    watched=$(jq -s -S 'reduce .[] as $d ({}; (. + $d.users) | delpaths([$d.removed[]? | [.]])) | del(.seed)' "$WORK/watch$w.out" 2>/dev/null)
    [ "$watched" = "$(echo "$final" | jq -S 'del(.seed)')" ] && break
    sleep 0.1
  done
  kill -0 "${watch_pids[$w]}" 2>/dev/null || fail "watch $w ended: $(cat "$WORK/watch$w.err")"
  [ "$watched" = "$(echo "$final" | jq -S 'del(.seed)')" ] || fail "watch $w: its prints do not add up to the stored profiles"
  # Each commit once: no commit (its revision, writer and time; a standby that took over hands
  # lost revisions' numbers out again) printed twice. A document of a watch that fell behind
  # names the revision it caught up to, and is left out. A user touched by commits that one look
  # found together shows the state it has then, as often as commits touched it.
  repeats=$(jq -s '[.[] | select(.behind != true) | [.revision, .writer, .time]] | group_by(.) | map(select(length > 1)) | length' "$WORK/watch$w.out")
  [ "$repeats" = 0 ] || fail "watch $w printed $repeats commits more than once"
  echo "figure: $MODE: watch $w printed $(jq -s length "$WORK/watch$w.out") changes"
done

sorted=$(printf '%s\n' "${recoveries[@]}" | sort -n)
echo "figure: $MODE: seconds from the promote to each station's next commit: median $(sed -n "$(((${#recoveries[@]} + 1) / 2))p" <<<"$sorted"), largest $(tail -n 1 <<<"$sorted")"
if [ "$failures" -gt 0 ]; then
  for n in $(seq "$STATIONS"); do sort "$WORK/s$n.err" | uniq -c | sort -rn | head -5; done
  exit 1
fi
echo "$MODE: $ROUNDS failovers held"
