#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test
# (or, with `docs`, only those the documentation needs).
# Safe to run again: it installs only what is missing. Works as root, or with sudo.
set -euo pipefail

# Which packages: everything by default; `docs` only what `make docs` needs
# (building and running the module, the Python environment, Graphviz), without
# the test peers.
set_name=${1:-all}
build=(g++ ninja-build pkg-config python3-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  libcurl4-openssl-dev libssl-dev libfmt-dev libswscale-dev libavutil-dev)
runtime=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-nice gstreamer1.0-x)
python_env=(python3-venv python3-pip)
# the C++ tests and the test peers
tests=(libgtest-dev
  ffmpeg libgstrtspserver-1.0-dev xvfb iproute2 openssl ca-certificates python3-gi gir1.2-gstreamer-1.0
  gir1.2-gst-plugins-base-1.0 util-linux chromium python3-aiortc python3-aiohttp)
# documentation: the stream layouts are drawn with Graphviz
docs=(graphviz)

case "$set_name" in
  all)
    packages=("${build[@]}" "${runtime[@]}" "${python_env[@]}" "${tests[@]}" "${docs[@]}")
    # Test peers that not every Debian release has (Janus is in Debian 12, not
    # in 13): installed where the archive offers them; their tests skip elsewhere.
    optional=(janus)
    ;;
  docs)
    packages=("${build[@]}" "${runtime[@]}" "${python_env[@]}" "${docs[@]}")
    optional=()
    ;;
  *)
    echo "usage: $0 [all|docs]" >&2
    exit 2
    ;;
esac

# grep reads all its input (no -q): with pipefail, a grep that stops at the
# first match fails the pipeline when the writer then dies of SIGPIPE.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null; }
offered() { apt-cache policy "$1" 2>/dev/null | grep 'Candidate: [^(]' >/dev/null; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
missing_optional=()
for p in "${optional[@]}"; do
  installed "$p" || missing_optional+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The optional ones are looked up in the package lists as they are; a release
# without them is told once per run, quietly.
for p in "${missing_optional[@]}"; do
  if offered "$p"; then
    echo "installing: $p"
    $SUDO apt-get install -y -qq --no-install-recommends "$p"
    # The tests start their own Janus with their own settings; the package's
    # system service is not wanted on this machine.
    if [ "$p" = janus ] && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now janus.service || true
    fi
  else
    echo "not offered by this release: $p (its tests skip)"
  fi
done
