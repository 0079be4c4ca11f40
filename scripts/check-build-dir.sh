#!/usr/bin/env bash
# Removes the build directory $1 when it was configured by another meson than
# the project's (scripts/meson) or never finished configuring: meson cannot read
# a build directory written by another version of itself.
set -euo pipefail
dir=$1
[ -d "$dir" ] || exit 0
ours=$("$(dirname "$0")/meson" --version)
info="$dir/meson-info/meson-info.json"
theirs=""
if [ -f "$info" ] && [ -f "$dir/build.ninja" ]; then
  theirs=$("$(dirname "$0")/py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["meson_version"]["full"])' "$info" 2>/dev/null || true)
fi
if [ "$theirs" != "$ours" ]; then
  echo "check-build-dir.sh: $dir was configured by meson ${theirs:-(unknown)}, not $ours; removing it"
  rm -rf "$dir"
fi
