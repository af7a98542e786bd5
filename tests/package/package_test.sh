#!/usr/bin/env bash
# Installs the build into a prefix of the test's own, builds a host project against it with
# find_package(userprofile) and runs it: the module, libraries, plug-in and plugins.conf work
# from where they were installed.
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR [CXX_FLAGS] [LINKER_FLAGS]}
source=$2
work=$3
cxx_flags=${4:-}
linker_flags=${5:-}
rm -rf "$work"
mkdir -p "$work/data"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for file in lib/userprofile/userprofile.so lib/userprofile/libcfcore.so lib/userprofile/plugins.conf \
            lib/userprofile/userprofile_sqlite.so lib/userprofile/upctl bin/upctl \
            include/userprofile/userprofile.h include/cf/cf_core.h lib/cmake/userprofile/userprofileConfig.cmake; do
  [ -e "$work/prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
# The administrator's schema file comes with the server source.
if [ -e "$build/bin/setup_schema.sql" ] && ! cmp -s "$build/bin/setup_schema.sql" "$work/prefix/share/userprofile/setup_schema.sql"; then
  echo "not installed: share/userprofile/setup_schema.sql" >&2; exit 1
fi
cmake -S "$source/tests/package/host" -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >"$work/configure.log"
cmake --build "$work/host" >"$work/build.log"
unset CF_PLUGIN_USERPROFILESOURCE CF_PLUGIN_REGISTRY
export XDG_DATA_HOME="$work/data"
"$work/host/package_host"
# The installed upctl, started through PATH by its bin/ link from another folder, finds the same
# profiles with the modules beside its real program file.
[ "$(cd "$work/data" && PATH="$work/prefix/bin:$PATH" upctl --context Plant1 read alice color 2>/dev/null)" = "Blue" ] || {
  echo "the installed upctl did not read the value back" >&2; exit 1; }
