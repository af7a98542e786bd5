#!/bin/sh
# One fuzz test (CTest, label fuzz): runs a fuzz target for a bounded time on a fresh copy of its
# seed corpus inside the build directory (the repository stays as it is). Fails on any crash,
# leak or model mismatch, and prints one figure line:
#   figure: <target> executions=<n> seconds=<s>
#
# usage: fuzz/fuzz_test.sh PROGRAM SEED_CORPUS WORK_FOLDER SECONDS
set -eu

if [ $# -ne 4 ]; then
    echo "usage: $0 PROGRAM SEED_CORPUS WORK_FOLDER SECONDS" >&2
    exit 2
fi
program=$1 seeds=$2 work=$3 seconds=$4
case $seconds in
'' | *[!0-9]*) echo "fuzz_test.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
target=$(basename "$program")

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$seeds" ]; then cp "$seeds/"* "$work/corpus/" 2>/dev/null || true; fi

# Names fold beyond ASCII only under a UTF-8 locale; trace output goes nowhere, at any level.
# -entropic=0: with inputs of many steps libFuzzer's entropic scheduling costs more time than
# the targets themselves, for no more coverage in a short run.
LC_ALL=C.UTF-8
CF_TRACE_FILE=/dev/null
export LC_ALL CF_TRACE_FILE

rc=0
"$program" -max_total_time="$seconds" -timeout=30 -entropic=0 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || rc=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -n 1)
status=0
if [ "$rc" != 0 ] || [ -z "$executions" ]; then
    status=1
    echo "FAILED: $target (exit status $rc); log: $work/log" >&2
    grep -v '# Uses:' "$work/log" | grep -v 'Core/UserProfileComponent' | tail -n 40 >&2
    for artifact in "$work/artifacts/"*; do
        [ -e "$artifact" ] && echo "reproduce: $program $artifact" >&2
    done
fi
echo "figure: $target executions=${executions:-0} seconds=${ran:-0}"
exit $status
