#!/bin/sh
# fetch_debian_source.sh CACHE PACKAGE [VERSION]
# Fetches and unpacks the Debian source package PACKAGE (VERSION when the archive still has it,
# else its newest) into CACHE/PACKAGE_VERSION/ with the ordinary client, apt-get source, and
# prints the unpacked folder on the last line. A folder unpacked before is reused without a
# fetch. The machine's own apt setup is left alone: apt runs with a configuration of its own
# under CACHE/apt, whose deb-src entries are made here from the URIs and suites of the machine's
# deb entries for its own release, so that no mirror is named anywhere in the project.
set -eu
cache=$1 package=$2 version=${3:-}

fail() {
  echo "fetch_debian_source: $*" >&2
  exit 1
}

mkdir -p "$cache" || fail "cannot make the cache folder $cache"
cache=$(cd "$cache" && pwd)

# A source unpacked before: the stamp is written only after a whole unpack. A version the
# archive no longer had is remembered with the one taken in its place.
if [ -n "$version" ]; then
  stamps="$cache/${package}_$version/.unpacked $cache/${package}_$version.taken"
else
  stamps=$(ls -d "$cache/${package}_"*/.unpacked 2>/dev/null | tail -n 1)
fi
for stamp in $stamps; do
  if [ -f "$stamp" ] && [ -d "$(cat "$stamp")" ]; then
    echo "reusing the Debian source package $package unpacked before in $(cat "$stamp")"
    cat "$stamp"
    exit 0
  fi
done

command -v apt-get >/dev/null || fail "apt-get is missing: the Debian source package $package cannot be fetched"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (Debian package dpkg-dev): the source package $package cannot be unpacked"

codename=
if [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
[ -n "$codename" ] || fail "this machine's Debian release cannot be told from /etc/os-release"

apt_dir=$cache/apt
# The machine's apt configuration folder, only read.
apt_etc=${CF_APT_ETC:-/etc/apt}
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state"
: >"$apt_dir/state/status"

# deb entries of the machine, one line each as "URI|suite|components|signed-by", for suites of
# its own release (bookworm, bookworm-updates, bookworm-security, ...): one-line entries from
# sources.list and *.list, deb822 stanzas from *.sources. Other repositories (vendors' own
# suites) have no Debian source packages and are left out.
entries() {
  for file in "$apt_etc/sources.list" "$apt_etc"/sources.list.d/*.list; do
    [ -r "$file" ] || continue
    sed -e 's/#.*//' "$file" | awk '
      $1 == "deb" {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            if ($i ~ /^\[?signed-by=/) { s = $i; sub(/^\[?signed-by=/, "", s); sub(/\]$/, "", s); signed = s }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        print uri "|" suite "|" comps "|" signed
      }'
  done
  for file in "$apt_etc"/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no")
          for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u] "|" suites[s] "|" comps "|" signed
        types = ""; nu = 0; ns = 0; comps = ""; signed = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        $1 = ""; sub(/^[ \t]+/, "")
        if (key == "types") types = $0
        else if (key == "uris") nu = split($0, uris, /[ \t]+/)
        else if (key == "suites") ns = split($0, suites, /[ \t]+/)
        else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0
        else if (key == "enabled") enabled = tolower($0)
      }
      END { flush() }' "$file"
  done
}

list=$apt_dir/sources.list
entries | awk -F'|' -v release="$codename" '
  ($2 == release || index($2, release "-") == 1) && !seen[$0]++ {
    opts = ($4 == "" ? "" : "[signed-by=" $4 "] ")
    print "deb-src " opts $1 " " $2 " " $3
  }' >"$list"
[ -s "$list" ] || fail "no apt source of the Debian release $codename found in /etc/apt/sources.list or /etc/apt/sources.list.d/ to derive a deb-src entry from"

echo "fetching the Debian source package $package${version:+ $version} with apt-get source, from:"
sed 's/^/  /' "$list"

apt() {
  command=$1
  shift
  sandbox=
  [ "$(id -u)" -ne 0 ] || sandbox="-o APT::Sandbox::User=root"
  # shellcheck disable=SC2086
  "$command" -q -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State="$apt_dir/state" -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/state/status" \
    -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 $sandbox "$@"
}

apt apt-get update >"$apt_dir/update.log" 2>&1 ||
  fail "apt-get update with the deb-src entries above failed (is the network reachable?); its output: $apt_dir/update.log"

# The version asked for when the archive still has it, else the newest one it has.
wanted=$package
if [ -n "$version" ] && apt apt-cache showsrc "$package" 2>/dev/null | grep -qx "Version: $version"; then
  wanted="$package=$version"
elif [ -n "$version" ]; then
  echo "the archive no longer has $package $version; taking its newest $package"
fi
if [ "$wanted" = "$package" ]; then
  found=$(apt apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1)
else
  found=$version
fi
[ -n "$found" ] || fail "the archive has no source package $package (apt-cache showsrc $package found nothing)"

target=$cache/${package}_$found
rm -rf "$target"
mkdir -p "$target"
(cd "$target" && apt apt-get source "$package=$found" >"$target/fetch.log" 2>&1) ||
  fail "apt-get source $package=$found failed; its output: $target/fetch.log"
unpacked=$(find "$target" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$unpacked" ] || fail "apt-get source $package=$found left no unpacked folder in $target"
# Only what is unpacked is kept; the archives are not needed again.
rm -f "$target"/*.tar.* "$target"/*.dsc "$target"/*.diff.gz
echo "$unpacked" >"$target/.unpacked"
[ -z "$version" ] || [ "$version" = "$found" ] || echo "$unpacked" >"$cache/${package}_$version.taken"
echo "unpacked the Debian source package $package $found in $unpacked"
echo "$unpacked"
