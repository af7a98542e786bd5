#!/bin/sh
# build_openssl.sh SOURCE TARGET JOBS [CONFIGURE OPTIONS...]
# Builds OpenSSL's two libraries (libssl.a, libcrypto.a: no programs, tests or documents) for
# MinGW-w64 from the unpacked source SOURCE, with the compiler tools that CC, AR, RANLIB and RC
# name, and leaves them with their headers in TARGET/lib and TARGET/include. The build runs in a
# folder of its own beside TARGET, which takes its place whole only when it succeeded; a TARGET
# that exists already (another configure was quicker) is kept.
set -eu
source=$1 target=$2 jobs=$3
shift 3

fail() {
  echo "build_openssl: $*" >&2
  exit 1
}

[ -f "$source/Configure" ] || fail "$source holds no OpenSSL source"
command -v perl >/dev/null || fail "OpenSSL's Configure needs perl (Debian package perl)"
source=$(cd "$source" && pwd)
mkdir -p "$(dirname "$target")"
target=$(cd "$(dirname "$target")" && pwd)/$(basename "$target")
work=$(mktemp -d "$target.building.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
perl "$source/Configure" mingw64 "$@" >configure.log 2>&1 || { cat configure.log >&2; fail "Configure failed"; }
# The library looks for its configuration file (which can load code) and modules in these
# folders; OpenSSL's default for MinGW is a folder that any user may make on the current drive,
# so they are put where only an administrator may write.
if ! ${MAKE:-make} -s -j"$jobs" build_libs \
    OPENSSLDIR="C:/Program Files/Common Files/SSL" \
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" \
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules" >make.log 2>&1; then
  tail -n 40 make.log >&2
  fail "the build failed (whole output above in $work/make.log, removed now)"
fi
mkdir -p out/include/openssl out/lib
cp "$source"/include/openssl/*.h out/include/openssl/
cp include/openssl/*.h out/include/openssl/  # the headers Configure made, over their templates' names
cp libssl.a libcrypto.a out/lib/
cp configure.log out/
# -T: never into a TARGET that another configure made meanwhile.
mv -T out "$target" 2>/dev/null || [ -f "$target/lib/libcrypto.a" ] || fail "cannot move the result to $target"
