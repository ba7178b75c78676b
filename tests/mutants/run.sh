#!/usr/bin/env bash
# Plants each fault of tests/mutants/table.txt, one at a time, in a scratch copy of this tree (its
# tracked and new files, no build folder), rebuilds the targets the fault touches, runs the tests
# that must catch it, and takes the fault out again. Each fault is reported as caught (with the
# tests that failed), SURVIVED, or broken (the patch does not apply or the build fails).
#   tests/mutants/run.sh [NAME...]     (every fault of the table when none is named)
# Before any fault, every test named in the table must pass on the unchanged copy. KEEP=1 keeps
# the scratch copy, SCRATCH=folder reuses one kept before (the tree copied over it again, so only
# what changed is rebuilt); JOBS sets the build's parallel jobs.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
jobs=${JOBS:-$(nproc)}
made_scratch=0
if [ -n "${SCRATCH:-}" ]; then
  scratch=$SCRATCH
else
  scratch=$(mktemp -d /tmp/velk-mutants-XXXXXX)
  made_scratch=1
fi
build=$scratch/build
log=$scratch/mutants.log
cleanup() {
  # Only a copy this run made goes away; one given in SCRATCH stays where it is.
  if [ "${KEEP:-0}" = 1 ] || [ "$made_scratch" = 0 ]; then
    echo "mutants: scratch copy kept in $scratch"
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT

# The table's rows: name, targets, tests (comments and blank lines left out).
declare -a names targets tests
trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  printf '%s' "${text%"${text##*[![:space:]]}"}"
}
while IFS='|' read -r name target test; do
  name=$(trim "$name")
  { [ -z "$name" ] || [ "${name:0:1}" = "#" ]; } && continue
  names+=("$name")
  targets+=("$(trim "$target")")
  tests+=("$(trim "$test")")
done <"$here/table.txt"

wanted=("$@")
chosen() {
  [ ${#wanted[@]} -eq 0 ] && return 0
  local w
  for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

echo "mutants: copying the tree to $scratch"
(cd "$tree" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -xf - -C "$scratch" || exit 2
echo "mutants: building the unchanged copy (log: $log)"
if ! { cmake -S "$scratch" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DVELK_BENCHMARKS=OFF && cmake --build "$build" -j "$jobs"; } >>"$log" 2>&1; then
  echo "mutants: the unchanged copy does not build; see $log" >&2
  exit 2
fi

# Runs one test of the table; its status is the test's.
run_test() {
  local check=$1
  case $check in
    unit:* | unit_*:*)
      local binary=${check%%:*}
      [ "$binary" = unit ] && binary=unit_tests
      timeout 900 "$build/tests/$binary" --gtest_filter="${check#*:}" >>"$log" 2>&1
      ;;
    *)
      (cd "$scratch/tests/programs" &&
        VELK_BIN="$build/bin" timeout 900 /usr/bin/python3 -m pytest -q -x -p no:cacheprovider \
          "$check") >>"$log" 2>&1
      ;;
  esac
}

# Every test the chosen faults name must pass before any fault is planted.
declare -A baseline
for i in "${!names[@]}"; do
  chosen "${names[$i]}" || continue
  for check in ${tests[$i]}; do baseline[$check]=1; done
done
for check in "${!baseline[@]}"; do
  echo "== baseline $check" >>"$log"
  if ! run_test "$check"; then
    echo "mutants: $check fails without any fault planted; see $log" >&2
    exit 2
  fi
done

caught=0
survived=0
broken=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  chosen "$name" || continue
  patch_file=$here/patches/$name.patch
  echo "== $name" >>"$log"
  if ! patch -p1 -d "$scratch" --fuzz=3 --no-backup-if-mismatch <"$patch_file" >>"$log" 2>&1; then
    echo "$name: broken (the patch does not apply)"
    broken=$((broken + 1))
    continue
  fi
  failed=()
  if cmake --build "$build" -j "$jobs" --target ${targets[$i]} >>"$log" 2>&1; then
    for check in ${tests[$i]}; do
      echo "-- $check" >>"$log"
      run_test "$check" || failed+=("$check")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "$name: caught by ${failed[*]}"
      caught=$((caught + 1))
    else
      echo "$name: SURVIVED ${tests[$i]}"
      survived=$((survived + 1))
    fi
  else
    echo "$name: broken (the build fails)"
    broken=$((broken + 1))
  fi
  # The fault taken out again, and everything built from it rebuilt.
  patch -R -p1 -d "$scratch" --fuzz=3 --no-backup-if-mismatch <"$patch_file" >>"$log" 2>&1 || {
    echo "mutants: $name could not be taken out again" >&2
    exit 2
  }
  cmake --build "$build" -j "$jobs" >>"$log" 2>&1 || {
    echo "mutants: the copy does not build after $name was taken out" >&2
    exit 2
  }
done
echo "mutants: $caught caught, $survived survived, $broken broken"
[ "$survived" -eq 0 ] && [ "$broken" -eq 0 ]
