#!/usr/bin/env bash
# Prints the Python interpreter the project installs into: $PYTHON when set,
# else python3, unless that one is managed by the system (Debian's own), in
# which case a project virtual environment in .venv is made and used.
#
# A virtual environment counts only once it is complete (it has pip and the
# marker written last); a half-made one, say from a run before python3-venv
# was installed, is removed and made again.
set -euo pipefail
if [ -n "${PYTHON:-}" ]; then
  echo "$PYTHON"
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"
marker="$venv/.orvane-complete"
if [ -f "$marker" ] && "$venv/bin/python" -c 'import pip' 2>/dev/null; then
  echo "$venv/bin/python"
  exit 0
fi
system=$(command -v python3 || true)
if [ -z "$system" ]; then
  echo "python-env.sh: no python3 on PATH; run scripts/install-deps.sh first" >&2
  exit 1
fi
stdlib=$("$system" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
if [ ! -f "$stdlib/EXTERNALLY-MANAGED" ]; then
  echo "$system"
  exit 0
fi
if [ -e "$venv" ]; then
  echo "python-env.sh: $venv is incomplete; making it again" >&2
  rm -rf "$venv"
fi
if ! "$system" -m venv "$venv" >&2 || ! "$venv/bin/python" -c 'import pip' 2>/dev/null; then
  rm -rf "$venv"
  echo "python-env.sh: could not make a virtual environment with $system (is python3-venv installed?)" >&2
  exit 1
fi
touch "$marker"
echo "$venv/bin/python"
