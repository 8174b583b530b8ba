#!/usr/bin/env bash
# Runs Tallyo's main job against the local site simulator:
#   bash scripts/run.sh        the desktop window, with a sample list loaded and its worker pointed
#                              at the simulator (the demo below where there is no display)
#   bash scripts/run.sh demo   builds what is needed, starts the simulator, writes a sample input
#                              workbook, ranks its products with the real engine in Chromium
#                              (headless when there is no display) and prints the ranks found next
#                              to the simulator's truth
set -euo pipefail
cd "$(dirname "$0")/.."

command=${1:-window}
if [ "$command" != demo ] && [ "$command" != window ]; then
  echo "usage: bash scripts/run.sh [demo]" >&2
  exit 2
fi
if [ "$command" = window ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here, so the demo runs instead of the window"
  command=demo
fi

bash scripts/install-deps.sh
build_dir=${TALLYO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$command" = window ]; then
  cmake --build "$build_dir" --parallel "$(nproc)" --target Tallyo tallyo-site
else
  cmake --build "$build_dir" --parallel "$(nproc)" --target tallyo-engine tallyo-site
fi

# Debian's python3 carries openpyxl (installed by install-deps.sh); another interpreter first on
# PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if [ "$command" = window ]; then
  exec "$python" scripts/demo/run_window.py --build-dir "$build_dir"
fi
exec "$python" scripts/demo/run_demo.py --build-dir "$build_dir"
