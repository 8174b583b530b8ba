#!/usr/bin/env bash
# Fails when an engine source includes a header of a higher floor. The floors, lowest first:
#   rank_engine <- browser <- pacing <- page <- search <- scheduler <- the worker entry
set -euo pipefail
cd "$(dirname "$0")/../src/engine"

floors=(rank_engine browser pacing page search scheduler)
level_of() {
  local index
  for index in "${!floors[@]}"; do
    if [ "${floors[$index]}" = "$1" ]; then
      echo "$index"
      return
    fi
  done
  echo "${#floors[@]}"  # the worker entry files at the top of src/engine
}

status=0
while IFS= read -r -d '' file; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && folder=entry
  [ "$folder" = entry ] && continue  # the entry may include every floor
  own=$(level_of "$folder")
  while IFS= read -r included; do
    target=${included#engine/}
    target_folder=${target%%/*}
    if [ "$target_folder" = "$target" ]; then
      echo "check-floors: $file includes the worker entry's $included"
      status=1
      continue
    fi
    if [ "$(level_of "$target_folder")" -gt "$own" ]; then
      echo "check-floors: $file ($folder) includes $included from the higher floor $target_folder"
      status=1
    fi
  done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(engine/[^"]*\)".*|\1|p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | tr '\n' '\0')
[ $status -eq 0 ] && echo "check-floors: every engine include runs down the floors"
exit $status
