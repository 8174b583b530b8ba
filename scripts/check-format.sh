#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, benchmarks/ or tools/ is not laid out as the
# repository's .clang-format says. Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'benchmarks/*.cpp' 'benchmarks/*.h' \
  'tools/*.cpp' 'tools/*.h')
existing=()
for file in "${files[@]}"; do
  [ -f "$file" ] && existing+=("$file")
done
if [ ${#existing[@]} -eq 0 ]; then
  echo "check-format: no C++ files"
  exit 0
fi
clang-format --dry-run --Werror "${existing[@]}"
echo "check-format: ${#existing[@]} files laid out as .clang-format says"
