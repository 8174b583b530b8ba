#!/usr/bin/env bash
# Runs Tallyo's main job against the local site simulator:
#   bash scripts/run.sh demo
# builds what is needed, starts the simulator, writes a sample input workbook, ranks its products
# with the real engine in Chromium (headless when there is no display) and prints the ranks found
# next to the simulator's truth.
set -euo pipefail
cd "$(dirname "$0")/.."

command=${1:-demo}
if [ "$command" != demo ]; then
  echo "usage: bash scripts/run.sh demo" >&2
  exit 2
fi

bash scripts/install-deps.sh
build_dir=${TALLYO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target tallyo-engine tallyo-site

# Debian's python3 carries openpyxl (installed by install-deps.sh); another interpreter first on
# PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" scripts/demo/run_demo.py --build-dir "$build_dir"
