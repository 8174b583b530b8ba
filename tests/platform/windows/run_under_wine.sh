#!/bin/sh
# Runs a Windows program under Wine in a prefix of the build's own: run_under_wine.sh PREFIX [PROGRAM ARGS...]
# Without a program it only creates the prefix (the first start of Wine is the slow one).
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No dialogs offering to install Wine's .NET and HTML engines: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# File names on this side are UTF-8 whatever the caller's locale; Windows programs then see the
# western code page as their ANSI code page, so a narrow-string path cannot pass Korean text.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
# Debian's wine64 alone has its loader and server under /usr/lib/wine; the wine package adds them to PATH.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
if [ ! -f "$prefix/system.reg" ]; then
  started=$(date +%s)
  mkdir -p "$prefix"
  "$wine" wineboot --init
  "$wineserver" -w
  echo "wine prefix created in $(($(date +%s) - started)) s"
fi
[ $# -gt 0 ] || exit 0
status=0
"$wine" "$@" || status=$?
# The prefix's server and services hold our output open; end them so the caller sees its end.
"$wineserver" -k 2>/dev/null || true
exit "$status"
