#!/usr/bin/env bash
# Runs Tallyo's main job against the local site simulator:
#   bash scripts/run.sh             the desktop window, with a sample list loaded and its worker
#                                   pointed at the simulator (the demo below where there is no
#                                   display)
#   bash scripts/run.sh demo        the worker as the desktop window runs it (search to rank 400)
#   bash scripts/run.sh demo-basic  the standalone engine's basic top-40 mode
# TALLYO_BUILD_DIR names the build folder (default: build).
# The demos build what is needed, start the simulator, write a sample input workbook, rank its
# products with the real engine in Chromium (headless when there is no display) and print the ranks
# found next to the simulator's truth.
set -euo pipefail
cd "$(dirname "$0")/.."

command=${1:-window}
if [ "$command" = window ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display here, so the demo runs instead of the window"
  command=demo
fi
case "$command" in
  window) mode=window; targets=(Tallyo tallyo-site tallyo-release-service) ;;
  demo) mode=worker; targets=(Tallyo tallyo-site) ;;
  demo-basic) mode=basic; targets=(tallyo-engine tallyo-site) ;;
  *)
    echo "usage: bash scripts/run.sh [demo | demo-basic]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
build_dir=${TALLYO_BUILD_DIR:-build}
# A folder configured before keeps its generator and build type (and needs no rebuild of everything).
if [ -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}"

# Debian's python3 carries openpyxl (installed by install-deps.sh); another interpreter first on
# PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
if [ "$mode" = window ]; then
  exec "$python" scripts/demo/run_window.py --build-dir "$build_dir"
fi
exec "$python" scripts/demo/run_demo.py --build-dir "$build_dir" --mode "$mode"
