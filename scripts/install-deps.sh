#!/usr/bin/env bash
# Installs every Debian package that building and testing Tallyo needs. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libxkbcommon-dev libgl-dev qt6-websockets-dev qt6-httpserver-dev qcoro-qt6-dev
  nlohmann-json3-dev libfmt-dev libzip-dev libxlsxwriter-dev
  libgtest-dev libgmock-dev googletest
  qt6-charts-dev libqt6opengl6-dev libqt6sql6-sqlite libreoffice-calc-nogui
  chromium
  g++-mingw-w64-x86-64-posix wine wine64
  python3-openpyxl
  clang-format
  xvfb xauth
  fonts-noto-cjk
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
