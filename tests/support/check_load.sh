#!/usr/bin/env bash
# The program tests on a machine that is not quiet: first with a CPU hog beside them (stress-ng,
# twice as many workers as there are processors), then pinned to two processors (taskset). Both
# halves must pass, each at the first run: a test that holds only on a quiet or a wide machine
# fails here.
#   tests/support/check_load.sh BUILD_DIR [hog|pinned]... [-- ctest options...]
set -uo pipefail
build=$1
shift
halves=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  halves+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#halves[@]} -gt 0 ] || halves=(hog pinned)
cd "$build" || exit 2

processors=$(nproc)
hog_pid=
stop_hog() {
  if [ -n "$hog_pid" ]; then
    kill -TERM "$hog_pid" 2>/dev/null
    wait "$hog_pid" 2>/dev/null
    hog_pid=
  fi
}
trap stop_hog EXIT

status=0
for half in "${halves[@]}"; do
  case $half in
    hog)
      workers=$((processors * 2))
      stress-ng --cpu "$workers" --quiet &
      hog_pid=$!
      echo "check_load: the program tests beside stress-ng --cpu $workers (pid $hog_pid)"
      ctest --output-on-failure -L '^programs$' -j "$((processors * 2))" "$@" || status=1
      stop_hog
      ;;
    pinned)
      echo "check_load: the program tests pinned to processors 0 and 1"
      taskset -c 0,1 ctest --output-on-failure -L '^programs$' -j 4 "$@" || status=1
      ;;
    *)
      echo "check_load: no half called $half (hog, pinned)" >&2
      exit 2
      ;;
  esac
  echo "check_load: $half: $([ $status = 0 ] && echo passed || echo FAILED)"
done
exit $status
