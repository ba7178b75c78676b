#!/usr/bin/env bash
# Runs ctest in a build folder, and runs once more only the failed tests that drive a real server
# under load (label "server": Xvfb, vsftpd). Any other failure fails at once. The tests that
# needed the second run are listed at the end, so a flaky one is seen, not hidden.
#   tests/support/run_ctest.sh BUILD_DIR [ctest options...]
set -uo pipefail
build=$1
shift
cd "$build" || exit 2
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"
if ctest --output-on-failure "$@"; then
  exit 0
fi
[ -f "$failed_log" ] || exit 1
mapfile -t failed < <(sed -e 's/^[0-9]*://' "$failed_log")
server=$(ctest -N -L '^server$' | sed -n -e 's/^ *Test *#[0-9]*: //p')
for name in "${failed[@]}"; do
  if ! grep -qxF -- "$name" <<<"$server"; then
    echo "run_ctest: $name failed and drives no real server: no second run" >&2
    exit 1
  fi
done
regex=$(printf '^%s$|' "${failed[@]}")
echo "run_ctest: running again (they drive a real server): ${failed[*]}"
if ! ctest --output-on-failure -R "${regex%|}" "$@"; then
  exit 1
fi
echo "run_ctest: passed on the second run (look into these): ${failed[*]}"
