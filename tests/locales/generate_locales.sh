#!/usr/bin/env bash
# Compiles the locales the folding tests run under into FOLDER (their LOCPATH), so that the
# tests need neither root nor a change to the system's own locales. The sources come from the
# Debian package "locales"; C.UTF-8 is the system's own (libc-bin).
set -euo pipefail
folder=${1:?usage: generate_locales.sh FOLDER}
mkdir -p "$folder"
for locale in de_DE tr_TR; do
  target="$folder/$locale.UTF-8"
  [ -f "$target/LC_CTYPE" ] && continue
  # Into a folder of its own first: a run cut short leaves no half-made locale behind.
  rm -rf "$target.partial"
  localedef -i "$locale" -f UTF-8 "$target.partial"
  rm -rf "$target"
  mv "$target.partial" "$target"
done
