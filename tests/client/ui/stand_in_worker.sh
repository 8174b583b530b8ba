#!/usr/bin/env bash
# A stand-in for the worker that the window tests start instead of the program
# (TALLYO_WORKER_PROGRAM). It takes the worker's command line and acts out a scenario:
#   STAND_IN_ARGS_FILE     its arguments are written here, one per line
#   STAND_IN_LINES         printed as output lines (backslash escapes such as \n are expanded)
#   STAND_IN_PACED_LINES   then these lines, each written "{seconds}|{line}" and printed that many
#                          seconds after the one before it
#   STAND_IN_RELEASE_FILE  after printing, waits until this file exists
#   STAND_IN_FINAL_LINES   printed after the release
#   STAND_IN_RESULT        copied to the --result path before exiting
#   STAND_IN_WAIT_FOR_STOP 1: waits for the --stop-file, then exits 2
#   STAND_IN_EXIT          the exit status otherwise (default 0)
set -u
result=""
stop_file=""
previous=""
for argument in "$@"; do
  case "$previous" in
    --result) result=$argument ;;
    --stop-file) stop_file=$argument ;;
  esac
  previous=$argument
done
if [ -n "${STAND_IN_ARGS_FILE:-}" ]; then
  printf '%s\n' "$@" > "$STAND_IN_ARGS_FILE"
fi
if [ -n "${STAND_IN_LINES:-}" ]; then
  printf '%b\n' "$STAND_IN_LINES"
fi
if [ -n "${STAND_IN_PACED_LINES:-}" ]; then
  while IFS= read -r paced; do
    sleep "${paced%%|*}"
    printf '%s\n' "${paced#*|}"
  done < <(printf '%b\n' "$STAND_IN_PACED_LINES")
fi
wait_for() {
  for _ in $(seq 1 400); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "stand-in: gave up waiting for $1" >&2
  exit 3
}
if [ -n "${STAND_IN_RELEASE_FILE:-}" ]; then
  wait_for "$STAND_IN_RELEASE_FILE"
fi
if [ -n "${STAND_IN_FINAL_LINES:-}" ]; then
  printf '%b\n' "$STAND_IN_FINAL_LINES"
fi
if [ -n "${STAND_IN_RESULT:-}" ] && [ -n "$result" ]; then
  cp "$STAND_IN_RESULT" "$result"
fi
if [ "${STAND_IN_WAIT_FOR_STOP:-0}" = 1 ]; then
  wait_for "$stop_file"
  echo "[중간종료집계] 사유 사용자 작업 중지 요청"
  exit 2
fi
exit "${STAND_IN_EXIT:-0}"
