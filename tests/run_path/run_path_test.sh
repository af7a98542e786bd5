#!/bin/sh
# The run path of every ELF program and module in a folder: each entry must be $ORIGIN, the
# file's own folder. An empty entry is the current folder, any other a folder that the file's
# user may not own; either would load a library from there before ours.
#   run_path_test.sh files BIN_DIR READELF   checks each file; upctl and userprofile.so need one
#   run_path_test.sh verdicts                checks the verdict on a table of run paths
set -u

# 0 when every entry of the run path `$1` is $ORIGIN.
allowed() {
    printf '%s\n' "$1" | tr ':' '\n' | {
        while IFS= read -r entry; do
            [ "$entry" = '$ORIGIN' ] || exit 1
        done
        exit 0
    }
}

verdicts() {
    failed=0
    # run path | verdict
    while IFS='|' read -r path verdict; do
        if allowed "$path"; then got=allowed; else got=refused; fi
        if [ "$got" != "$verdict" ]; then
            echo "run path '$path': $got, expected $verdict"
            failed=1
        fi
    done <<'TABLE'
$ORIGIN|allowed
$ORIGIN:$ORIGIN|allowed
$ORIGIN:|refused
:$ORIGIN|refused
$ORIGIN::$ORIGIN|refused
|refused
.|refused
$ORIGIN/../lib|refused
/usr/lib|refused
${ORIGIN}|refused
TABLE
    return $failed
}

files() {
    bin=$1
    readelf=$2
    failed=0
    seen=
    for file in "$bin"/*; do
        [ -f "$file" ] || continue
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
        dynamic=$("$readelf" -d "$file") || { echo "$file: readelf failed"; failed=1; continue; }
        paths=$(printf '%s\n' "$dynamic" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\2/p')
        [ -n "$paths" ] && seen="$seen $(basename "$file")"
        printf '%s\n' "$dynamic" | grep -q '(\(RUNPATH\|RPATH\))' || continue
        if ! allowed "$paths"; then
            echo "$file: run path '$paths' holds an entry other than \$ORIGIN"
            failed=1
        fi
    done
    for needed in upctl userprofile.so; do
        case " $seen " in
        *" $needed "*) ;;
        *) echo "$bin/$needed: missing or without a run path"; failed=1 ;;
        esac
    done
    return $failed
}

case "${1:-}" in
files) files "$2" "$3" ;;
verdicts) verdicts ;;
*) echo "usage: $0 files BIN_DIR READELF | verdicts" >&2; exit 2 ;;
esac
