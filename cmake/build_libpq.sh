#!/bin/sh
# build_libpq.sh BUILD JOBS DLL IMPLIB
# Builds libpq.dll in BUILD, a folder configured by PostgreSQL's configure, and copies it and
# its import library to DLL and IMPLIB. Only the client library and what it is made from:
# libpq's own make would also build the server's variants of src/port and src/common.
set -eu
build=$1 jobs=$2 dll=$3 implib=$4
cd "$build"
make="${MAKE:-make} -s -j$jobs"
$make -C src/backend generated-headers
$make -C src/port libpgport.a libpgport_shlib.a
$make -C src/common libpgcommon.a libpgcommon_shlib.a
# The two libraries are built above; the rule that would make them again is replaced by nothing.
printf 'submake-libpgport:\n\t@:\n' >client-only.mk
log=libpq-make.log
if ! $make -C src/interfaces/libpq -f Makefile -f ../../../client-only.mk all-shared-lib >"$log" 2>&1; then
  cat "$log" >&2
  echo "build_libpq: libpq.dll could not be built in $build" >&2
  exit 1
fi
grep -v 'warning: overriding recipe\|warning: ignoring old recipe' "$log" || true
cp src/interfaces/libpq/libpq.dll "$dll"
cp src/interfaces/libpq/libpq.a "$implib"
