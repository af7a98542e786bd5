#!/bin/sh
# Builds the fuzz preset and runs every fuzz target for a bounded time, all at once, each on a
# fresh copy of its seed corpus inside the build directory (the repository stays as it is).
# Fails on any crash, leak or model mismatch, and prints one figure line per target:
#   figure: <target> executions=<n> seconds=<s>
#
# usage: fuzz/run_all.sh [SECONDS_PER_TARGET]   (default 60)
set -eu

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*) echo "run_all.sh: SECONDS_PER_TARGET must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
targets="profile_operations_fuzzer datasource_answer_fuzzer core_library_fuzzer station_sync_fuzzer"
build="$root/build/fuzz"

cd "$root"
mkdir -p "$build"
cmake --preset fuzz >"$build/fuzz-configure.log" 2>&1 || { cat "$build/fuzz-configure.log" >&2; exit 1; }
# shellcheck disable=SC2086  # the target list is meant to split
cmake --build --preset fuzz -j4 --target $targets >"$build/fuzz-build.log" 2>&1 ||
    { tail -n 60 "$build/fuzz-build.log" >&2; exit 1; }

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work"

# Names fold beyond ASCII only under a UTF-8 locale; trace output goes nowhere, at any level.
# Below, -entropic=0: with inputs of many steps libFuzzer's entropic scheduling costs more time
# than the targets themselves, for no more coverage in a short run.
LC_ALL=C.UTF-8
CF_TRACE_FILE=/dev/null
export LC_ALL CF_TRACE_FILE

for target in $targets; do
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    if [ -d "$root/fuzz/corpus/$target" ]; then cp "$root/fuzz/corpus/$target/"* "$work/$target/corpus/" 2>/dev/null || true; fi
    (
        rc=0
        "$build/bin/$target" -max_total_time="$seconds" -timeout=30 -entropic=0 -print_final_stats=1 \
            -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" >"$work/$target/log" 2>&1 || rc=$?
        echo "$rc" >"$work/$target/rc"
    ) &
done
wait

status=0
for target in $targets; do
    rc=$(cat "$work/$target/rc")
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log" | tail -n 1)
    ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$target/log" | tail -n 1)
    if [ "$rc" != 0 ] || [ -z "$executions" ]; then
        status=1
        echo "FAILED: $target (exit status $rc); log: $work/$target/log" >&2
        grep -v '# Uses:' "$work/$target/log" | grep -v 'Core/UserProfileComponent' | tail -n 40 >&2
        for artifact in "$work/$target/artifacts/"*; do
            [ -e "$artifact" ] && echo "reproduce: $build/bin/$target $artifact" >&2
        done
    fi
    echo "figure: $target executions=${executions:-0} seconds=${ran:-0}"
done
exit $status
