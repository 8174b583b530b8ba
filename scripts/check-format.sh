#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, benchmarks/ or tools/ is not laid out as the
# repository's .clang-format says. Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'benchmarks/*.cpp' 'benchmarks/*.h' \
    'tools/*.cpp' 'tools/*.h')
else
  mapfile -d '' files < <(find src tests benchmarks tools \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null)
fi
existing=()
for file in "${files[@]}"; do
  [ -f "$file" ] && existing+=("$file")
done
if [ ${#existing[@]} -eq 0 ]; then
  echo "check-format: no C++ files found" >&2
  exit 1
fi
clang-format --dry-run --Werror "${existing[@]}"
echo "check-format: ${#existing[@]} files laid out as .clang-format says"
