#!/usr/bin/env bash
# Runs libFuzzer targets built by `make fuzz` (build-fuzz/fuzz/fuzz_<name>), side by side.
#   tests/fuzz/run.sh SECONDS [name...]      (no names: every target built)
# Each target starts from its committed corpus and past crash inputs, works in
# ${VELK_FUZZ_WORK:-/tmp/velk-fuzz}/<name>, and at the end merges what it learned back into
# tests/fuzz/corpus/<name> (only inputs that add coverage, so it stays small). A crash input is
# copied into tests/fuzz/crashes/<name>, where ctest replays it from then on. The run ends with
# status 1 when any target left a crash input (`make fuzz-long` runs it for 10 minutes a target).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run.sh SECONDS [name...]}
shift
bin=${VELK_FUZZ_BIN:-$root/build-fuzz/fuzz}
work=${VELK_FUZZ_WORK:-/tmp/velk-fuzz}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$bin"/fuzz_*; do names+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi

run_one() {
  local name=$1 exe="$bin/fuzz_$1" dir="$work/$1"
  # The artifacts of an earlier run there were copied then: only this run's count.
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$here/corpus/$name" "$here/crashes/$name"
  local dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  local start=$SECONDS crashed=0
  # -fork keeps fuzzing after a crash, so one fault does not end the run.
  "$exe" "${dict[@]}" -max_total_time="$seconds" -max_len=${VELK_FUZZ_MAX_LEN:-4096} -timeout=20 -rss_limit_mb=2048 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$here/corpus/$name" "$here/crashes/$name" \
    >"$dir/fuzz.log" 2>&1
  echo "$name: fuzzed $((SECONDS - start)) s, $(grep -c '^==.*ERROR\|^SUMMARY' "$dir/fuzz.log") error reports"
  for a in "$dir"/artifacts/*; do
    [ -f "$a" ] || continue
    cp "$a" "$here/crashes/$name/" && echo "$name: crash input $(basename "$a")"
    crashed=1
  done
  # Fold into the committed corpus only the new finds that add coverage.
  "$exe" -merge=1 -max_len=${VELK_FUZZ_MAX_LEN:-4096} "$here/corpus/$name" "$dir/corpus" >"$dir/merge.log" 2>&1
  echo "$name: corpus $(ls "$here/corpus/$name" | wc -l) inputs, $(du -sk "$here/corpus/$name" | cut -f1) KiB"
  return $crashed
}

pids=()
for name in "${names[@]}"; do run_one "$name" & pids+=($!); done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
