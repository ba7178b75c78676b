#!/usr/bin/env bash
# Times the pattern, the checksum, slabgen and disk beside their anchors in one run and prints
# the ratios. Usage: bench/pattern/compare.sh [build folder] [scratch folder on the disk to test]
set -euo pipefail
build=${1:-build}
scratch=${2:-$(mktemp -d "${TMPDIR:-/var/tmp}/velk-bench.XXXXXX")}
bin=$build/bin
mkdir -p "$scratch"
trap 'rm -rf "$scratch"/img "$scratch"/dd.img "$scratch"/disk' EXIT

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "== makeblock against memcpy of 1024 bytes (same run)"
"$build/bench/bench_pattern" --benchmark_filter='memcpy|makeblock' --benchmark_format=csv \
  2>/dev/null | awk -F, '/BM_memcpy/ {m=$4} /BM_makeblock/ {k=$4} END {
    printf "memcpy %.1f ns, makeblock %.1f ns, ratio %.2f (goal <= 3)\n", m, k, k / m }'

echo "== sumr against sum -r over the same 256 MB (in page cache)"
"$bin/slabgen" "$scratch/img" 250 >/dev/null
cat "$scratch/img" >/dev/null
sumr_rate=$("$build/bench/bench_pattern" --benchmark_filter=sumr --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_sumr/ {print $6}')
t0=$(now); sum -r "$scratch/img" >/dev/null; t1=$(now)
sum_rate=$(awk -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" 'BEGIN { printf "%.0f", 256000000 / t }')
echo "sumr $(awk -v r="$sumr_rate" 'BEGIN{printf "%.0f", r/1e6}') MB/s, sum -r $(awk -v r="$sum_rate" 'BEGIN{printf "%.0f", r/1e6}') MB/s, ratio $(ratio "$sumr_rate" "$sum_rate") (goal >= 1)"
rm -f "$scratch/img"

echo "== slabgen cd against dd bs=1024 count=649000 conv=fsync (same file system)"
t0=$(now); dd if=/dev/zero of="$scratch/dd.img" bs=1024 count=649000 conv=fsync status=none; t1=$(now)
rm -f "$scratch/dd.img"; sync
t2=$(now); "$bin/slabgen" "$scratch/img" cd >/dev/null; t3=$(now)
dd_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}'); sg_s=$(awk -v a="$t2" -v b="$t3" 'BEGIN{print b-a}')
echo "dd ${dd_s}s, slabgen ${sg_s}s, ratio $(ratio "$sg_s" "$dd_s") (goal <= 1.15)"
rm -f "$scratch/img"; sync

echo "== disk's reported write rate against dd bs=1024 of the same size, each followed by sync"
# disk closes its file and syncs before it reads the clock; the anchor does the same work. Three
# rounds of each; the medians are compared, since the file system is shared with everything else.
mkdir -p "$scratch/disk"
printf 'config:runtime:5 min\ntest:disk:Gentle\n' > "$scratch/disk/config"
( "$bin/disk" "$scratch/disk" & pid=$!
  summed() { grep -c 'blocks summed' "$scratch/disk/disk.log" 2>/dev/null || true; }
  while [ "$(summed)" -lt 3 ] 2>/dev/null || [ -z "$(summed)" ]; do sleep 0.5; done
  touch "$scratch/disk/stop"; wait $pid )
grep 'blocks written' "$scratch/disk/disk.log" | head -3 | sed 's/^/disk: /'
blocks=$(grep 'blocks written' "$scratch/disk/disk.log" | head -1 | sed -E 's/.*: ([0-9]+) blocks written.*/\1/')
disk_rate=$(grep 'blocks written' "$scratch/disk/disk.log" | head -3 | sed -E 's/.* ([0-9.]+) Mb\/sec/\1/' |
  sort -n | sed -n 2p)
dd_rates=""
for round in 1 2 3; do
  rm -f "$scratch/dd.img"; sync
  t0=$(now); dd if=/dev/zero of="$scratch/dd.img" bs=1024 count="$blocks" status=none; sync; t1=$(now)
  dd_rates="$dd_rates $(awk -v n="$blocks" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", n / 1024 / (b - a) }')"
done
echo "dd:$dd_rates Mb/s"
dd_rate=$(echo $dd_rates | tr ' ' '\n' | sort -n | sed -n 2p)
echo "disk median ${disk_rate} Mb/s, dd median ${dd_rate} Mb/s, ratio $(ratio "$disk_rate" "$dd_rate") (goal >= 0.9)"
