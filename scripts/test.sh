#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Layout and floors first: they fail in seconds, before the build.
bash scripts/check-format.sh
bash scripts/check-floors.sh
build_dir=${TALLYO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"
cd "$build_dir"
ctest --output-on-failure --parallel "$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 600
