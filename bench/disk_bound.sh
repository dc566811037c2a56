#!/usr/bin/env bash
# Times rowsift against cat (and GNU sort) where the disk, not the page cache, is the limit: each
# command runs in a memory cgroup whose limit is a little above the budget, so that neither the
# input, nor the runs, nor the output stay in memory; the page cache is dropped before each run and
# the time includes a final sync, so that every byte written has reached the disk. Commands run by
# turns, and the medians and ratios are printed.
#
# usage: sudo bench/disk_bound.sh [--size MB] [--kind KIND] [--memory SIZE] [--limit SIZE]
#                                 [--runs N] [--build DIR] [--folder DIR] [--sort]
#
#   --size MB      data size in MiB (default 4096)
#   --kind KIND    a gen_lines kind (default logs)
#   --memory SIZE  rowsift's ROWSIFT_MEMORY and GNU sort's -S (default 1G)
#   --limit SIZE   the cgroup's memory limit, page cache included (default 1536M)
#   --runs N       runs of each command (default 3)
#   --build DIR    build folder holding rowsift and gen_lines (default: build in the repository)
#   --folder DIR   where the data, the output and the temporary files go: a real disk, not a
#                  tmpfs (default: the current folder)
#   --sort         also time GNU sort (`LC_ALL=C sort -S SIZE --parallel=CPUS -T DIR`)
#
# Needs root (to drop the page cache and make the cgroup), a memory cgroup (v2, or v1 mounted at
# /sys/fs/cgroup/memory), python3 for the medians, and about three times --size free in --folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=4096
kind=logs
memory=1G
limit=1536M
runs=3
build="$repo/build"
folder=$PWD
with_sort=0

while [[ $# -gt 0 ]]; do
    case $1 in
        --size) size=$2; shift 2 ;;
        --kind) kind=$2; shift 2 ;;
        --memory) memory=$2; shift 2 ;;
        --limit) limit=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --folder) folder=$2; shift 2 ;;
        --sort) with_sort=1; shift ;;
        -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "disk_bound.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

[[ $(id -u) == 0 ]] || { echo "disk_bound.sh: needs root (drop_caches, cgroups)" >&2; exit 2; }
limit_bytes=$(numfmt --from=iec "$limit")

# A cgroup of our own, v2 where the unified hierarchy has the memory controller, else v1.
if [[ -f /sys/fs/cgroup/cgroup.controllers ]] && grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
    group=/sys/fs/cgroup/rowsift-disk-bound
    mkdir -p "$group"
    echo "$limit_bytes" > "$group/memory.max"
elif [[ -d /sys/fs/cgroup/memory ]]; then
    group=/sys/fs/cgroup/memory/rowsift-disk-bound
    mkdir -p "$group"
    echo "$limit_bytes" > "$group/memory.limit_in_bytes"
else
    echo "disk_bound.sh: no memory cgroup to limit the page cache with" >&2
    exit 2
fi

work=$(mktemp -d "$folder/disk-bound.XXXXXX")
trap 'rm -rf "$work"; rmdir "$group" 2>/dev/null || true' EXIT
input="$work/input.txt"
output="$work/output.txt"
"$build/gen_lines" "$kind" "$size" "$input" > /dev/null

commands=("cat '$input' > '$output'"
          "ROWSIFT_MEMORY=$memory TMPDIR='$work' '$build/rowsift' '$input' '$output' > /dev/null")
[[ $with_sort == 1 ]] && commands+=("LC_ALL=C sort -S $memory --parallel=$(nproc) -T '$work' -o '$output' '$input'")

times="$work/times"
: > "$times"
for ((run = 1; run <= runs; ++run)); do
    for index in "${!commands[@]}"; do
        rm -f "$output"
        sync
        echo 3 > /proc/sys/vm/drop_caches
        start=$(date +%s.%N)
        bash -c "echo \$\$ > '$group/cgroup.procs'; ${commands[$index]}; sync"
        end=$(date +%s.%N)
        echo "$index $start $end" >> "$times"
    done
done

python3 - "$times" "${commands[@]}" <<'EOF'
import statistics, sys
times, commands = sys.argv[1], sys.argv[2:]
walls = {}
for line in open(times):
    index, start, end = line.split()
    walls.setdefault(int(index), []).append(float(end) - float(start))
medians = {i: statistics.median(w) for i, w in walls.items()}
names = ["cat", "rowsift", "sort"]
for i, command in enumerate(commands):
    ratio = f"  {medians[i] / medians[0]:.2f}x cat" if i > 0 else ""
    print(f"{names[i]:8} {medians[i]:8.2f} s{ratio}   (runs: {', '.join(f'{w:.2f}' for w in walls[i])})")
if len(commands) > 2:
    print(f"sort / rowsift: {medians[2] / medians[1]:.1f}x")
EOF
