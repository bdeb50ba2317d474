#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages and the
# web UI's npm packages. Safe to run again; quick when all is present.
#
# --fuzz also installs what `make fuzz` needs: clang and the runtimes that
# -fsanitize=fuzzer,address,undefined links (libFuzzer and the sanitizers
# are in libclang-rt-dev, which clang alone does not pull in). Only `make
# fuzz` asks for them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    *)
      echo "usage: $0 [--fuzz]" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake pkg-config git python3
  nlohmann-json3-dev libcpp-httplib-dev libbrotli-dev libexpected-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libx11-xcb-dev libxcb1-dev libxtst-dev libxi-dev libxkbcommon-dev libxres-dev
  webkit2gtk-driver xvfb xauth x11-utils x11-xkb-utils openbox xterm libglib2.0-bin dbus dbus-x11 at-spi2-core
  librsvg2-bin gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  fonts-noto-cjk fonts-noto-color-emoji
  ffmpeg espeak-ng gstreamer1.0-plugins-bad gstreamer1.0-libav
)
if ((fuzz)); then
  packages+=(clang libclang-rt-dev)
fi

# One question to the package database for all of them: a start with
# nothing to install should cost a fraction of a second, not one query
# per package.
declare -A installed=()
while IFS=' ' read -r name want flag status; do
  if [ "$want $flag $status" = "install ok installed" ]; then installed["${name%%:*}"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web UI's build tools (Vite 7) need Node.js 20.19 or newer with npm.
if ! command -v npm >/dev/null 2>&1; then
  echo "[install-deps] installing Node.js and npm"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

if [ -f "$here/ui/package.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
    echo "[install-deps] installing npm packages for ui/"
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
