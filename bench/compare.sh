#!/usr/bin/env bash
# Times rowsift against GNU sort and cat on generated data, one hyperfine run per data kind, and
# prints per kind: median wall time, the ratios to GNU sort (all cores and one core) doing the
# comparable job, the ratio to cat (the floor: read the file, write it), and peak RSS.
#
# usage: bench/compare.sh [--size MB] [--kinds "random logs ..."] [--runs N] [--build DIR]
#                         [--one-core] [--plain] [--quick] [--make] [--keep-json DIR] [--verbose]
#
#   --size MB       data size per kind in MiB (default 1024)
#   --kinds LIST    data kinds of gen_lines (default: random words logs columns dups)
#   --runs N        timed runs per command after one warm-up run (default 5)
#   --build DIR     build folder holding rowsift and gen_lines (default: build in the repository)
#   --one-core      run everything under taskset -c 0, and GNU sort with --parallel=1 only
#   --plain         only the whole-line sort (no -i/-f/-l variants): a fifth of the time
#   --quick         smoke run: 4 MiB, 2 runs (under a minute); --size/--runs still override
#   --make          build rowsift and gen_lines in DIR first (otherwise nothing is built)
#   --keep-json DIR keep hyperfine's JSON exports in DIR
#   --verbose       show hyperfine's own output
#
# Needs: hyperfine, python3 (reads hyperfine's JSON), GNU time at /usr/bin/time (Debian package
# "time"), GNU sort; taskset (util-linux) for --one-core. Data and outputs live in a temporary
# folder (TMPDIR, default /tmp) that is removed at the end; it needs about three times --size free.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=1024
runs=5
kinds="random words logs columns dups"
build="$repo/build"
one_core=0
plain=0
quick=0
make_first=0
keep_json=""
verbose=0
size_set=0
runs_set=0

fail() {
    echo "compare.sh: $*" >&2
    exit 1
}

while [[ $# -gt 0 ]]; do
    case "$1" in
        --size) size=${2:?--size needs a number}; size_set=1; shift 2 ;;
        --kinds) kinds=${2:?--kinds needs a list}; shift 2 ;;
        --runs) runs=${2:?--runs needs a number}; runs_set=1; shift 2 ;;
        --build) build=${2:?--build needs a folder}; shift 2 ;;
        --one-core) one_core=1; shift ;;
        --plain) plain=1; shift ;;
        --quick) quick=1; shift ;;
        --make) make_first=1; shift ;;
        --keep-json) keep_json=${2:?--keep-json needs a folder}; shift 2 ;;
        --verbose) verbose=1; shift ;;
        -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) fail "unknown argument '$1' (try --help)" ;;
    esac
done
if [[ $quick == 1 ]]; then
    [[ $size_set == 1 ]] || size=4
    [[ $runs_set == 1 ]] || runs=2
fi
[[ $size =~ ^[0-9]+([.][0-9]+)?$ ]] || fail "--size must be a number of MiB, not '$size'"
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs must be a positive whole number, not '$runs'"

command -v hyperfine >/dev/null || fail "hyperfine not found (Debian: apt-get install hyperfine)"
command -v python3 >/dev/null || fail "python3 not found; it reads hyperfine's JSON"
[[ -x /usr/bin/time ]] || fail "/usr/bin/time not found (Debian: apt-get install time)"
sort --version 2>/dev/null | grep -q 'GNU coreutils' || fail "GNU sort not found"
if [[ $one_core == 1 ]]; then
    command -v taskset >/dev/null || fail "taskset not found (Debian: apt-get install util-linux)"
fi

if [[ $make_first == 1 ]]; then
    cmake --build "$build" -j 8 --target rowsift gen_lines >&2 || fail "build in $build failed"
fi
build_dir=$(cd "$build" 2>/dev/null && pwd) || fail "build folder '$build' not found (use --build DIR)"
build=$build_dir
rowsift="$build/rowsift"
gen_lines="$build/gen_lines"
[[ -x $rowsift ]] || fail "$rowsift not found: build it, or pass --make or --build DIR"
[[ -x $gen_lines ]] || fail "$gen_lines not found: build it, or pass --make or --build DIR"
if [[ -f $build/CMakeCache.txt ]] &&
    ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    echo "compare.sh: warning: $build is not a Release build; figures will mislead" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
input="$work/in.txt"
output="$work/out.txt"

# The input, one output and the check outputs below: about three times the size at the peak.
need_kb=$(python3 -c "print(int(float('$size') * 1024 * 3) + 1024)")
free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
((free_kb > need_kb)) || fail "$work has ${free_kb} KiB free, needs about ${need_kb} KiB"

cores=$(nproc)
pin=""          # prefix of the command strings hyperfine hands to sh
pin_args=()     # the same, for commands this script runs itself
if [[ $one_core == 1 ]]; then
    pin="taskset -c 0 "
    pin_args=(taskset -c 0)
    cores=1
fi

# One job per rowsift variant: the rowsift flags, then GNU sort's options for the comparable job.
# The same work but not always the same order - where the two differ:
#  - GNU sort with -k (and -f without -k) breaks ties between unequal lines by comparing whole
#    lines, work rowsift does not do (its ties stay in no fixed order); -s switches that off so
#    both compare keys only.
#  - -t TAB: the data holds no tab, so the whole line is field 1 and -k1.N counts bytes from the
#    line's start, as rowsift's column does; without -t, field 1 would end at the first blank.
#    -fN is -k1.N (the key from byte N on), -lN is -k1.1,1.N (at most N bytes), -fN -lM is
#    -k1.N,1.(N+M-1).
#  - A line too short to reach the key column has an empty key for sort and sorts first;
#    rowsift puts it after all others. Same comparisons, other places.
#  - -i folds A-Z to a-z, sort -f folds a-z to A-Z: the same ties, but the six bytes between
#    'Z' and 'a' ([ \ ] ^ _ `) order the other way around letters. words uses three of them.
#  - The data's CR stays in GNU sort's lines; it sorts below every printable byte, so the
#    whole-line order is the same as rowsift's, and keys that reach the line's end hold it.
tab=$'\t'
jobs=(
    "whole line|||"
    "-i|-i|-f -s"
    "-f5|-f5|-s -t '$tab' -k1.5"
    "-l10|-l10|-s -t '$tab' -k1.1,1.10"
    "-i -f3 -l8|-i -f3 -l8|-f -s -t '$tab' -k1.3,1.10"
)
[[ $plain == 1 ]] && jobs=("${jobs[0]}")

# Builds the plan: one line per command, "name|job|role|command", role being rowsift, sort-n
# (all cores), sort-1 (one thread) or cat.
plan() {
    local entry job flags sort_options shown sep
    printf '%s|%s|%s|%s\n' "cat" "-" "cat" "${pin}cat '$input' > '$output'"
    for entry in "${jobs[@]}"; do
        IFS='|' read -r job flags sort_options _ <<<"$entry|"
        sep=${flags:+ }
        printf '%s|%s|%s|%s\n' "rowsift$sep$flags" "$job" "rowsift" \
            "${pin}'$rowsift' $flags '$input' '$output' > /dev/null"
        sep=${sort_options:+ }
        shown=${sort_options//"'$tab'"/TAB}
        if [[ $one_core == 0 ]]; then
            printf '%s|%s|%s|%s\n' "sort -P$cores$sep$shown" "$job" "sort-n" \
                "LC_ALL=C ${pin}sort --parallel=$cores -S 80% $sort_options -o '$output' '$input'"
        fi
        printf '%s|%s|%s|%s\n' "sort -P1$sep$shown" "$job" "sort-1" \
            "LC_ALL=C ${pin}sort --parallel=1 -S 80% $sort_options -o '$output' '$input'"
    done
}

echo "rowsift compare: ${size} MiB per kind, $runs runs, $(nproc) CPUs$([[ $one_core == 1 ]] && echo ', pinned to CPU 0')"
echo "rowsift: $rowsift"
echo "GNU sort: $(sort --version | head -1); hyperfine $(hyperfine --version | cut -d' ' -f2)"

for kind in $kinds; do
    echo
    echo "== $kind ==" >&2
    "$gen_lines" "$kind" "$size" "$input" || fail "gen_lines failed for kind '$kind'"
    plan >"$work/plan"

    hyperfine_args=(--warmup 1 --runs "$runs" --export-json "$work/$kind.json"
        --prepare "rm -f '$output'")
    # rm in --prepare: each run creates its output afresh, so dropping the previous run's output
    # pages (a large cost for a file the size of the input) is not charged to the next command.
    while IFS='|' read -r name _ _ command; do
        hyperfine_args+=(--command-name "$name" "$command")
    done <"$work/plan"
    echo "timing $(wc -l <"$work/plan") commands, $runs runs each..." >&2
    if [[ $verbose == 1 ]]; then
        hyperfine "${hyperfine_args[@]}" >&2 || fail "hyperfine failed for kind '$kind'"
    else
        hyperfine --style none "${hyperfine_args[@]}" >/dev/null ||
            fail "hyperfine failed for kind '$kind' (rerun with --verbose)"
    fi

    # Peak RSS from one more run of each command; %M is the largest resident set of the process
    # tree under time, in KiB.
    : >"$work/rss"
    while IFS='|' read -r name _ _ command; do
        rm -f "$output"
        /usr/bin/time -f %M -o "$work/rss.one" sh -c "$command" ||
            fail "'$name' failed on kind '$kind'"
        printf '%s|%s\n' "$name" "$(tail -1 "$work/rss.one")" >>"$work/rss"
    done <"$work/plan"

    # A fast wrong answer is no result: in byte order rowsift's output must be exactly sort's.
    check="whole-line output identical to GNU sort"
    "${pin_args[@]}" "$rowsift" "$input" "$work/check.rowsift" >/dev/null
    LC_ALL=C "${pin_args[@]}" sort --parallel="$cores" -S 80% -o "$work/check.sort" "$input"
    if cmp -s "$work/check.rowsift" "$work/check.sort"; then
        check="$check: yes"
    else
        check="$check: NO - the figures above are not comparable"
    fi
    rm -f "$work/check.rowsift" "$work/check.sort" "$output"

    python3 - "$kind" "$size" "$cores" "$work/plan" "$work/$kind.json" "$work/rss" "$check" <<'EOF'
import json
import sys

kind, size, cores, plan_path, json_path, rss_path, check = sys.argv[1:8]
plan = [line.rstrip("\n").split("|", 3) for line in open(plan_path) if line.strip()]
medians = {r["command"]: r["median"] for r in json.load(open(json_path))["results"]}
rss = dict(line.rstrip("\n").split("|", 1) for line in open(rss_path) if line.strip())

by_job = {}
for name, job, role, _ in plan:
    by_job.setdefault(job, {})[role] = medians[name]
cat = by_job["-"]["cat"]


def ratio(value, base):
    return "-" if base is None else "%.2f" % (value / base)


# Under --one-core there is no all-cores sort, and so no column for it.
all_cores = cores != "1"
headers = ["command", "median s"] + (["x sort-P" + cores] if all_cores else []) + \
    ["x sort-P1", "x cat", "peak RSS MiB"]
rows = []
for name, job, role, _ in plan:
    median = medians[name]
    # cat's row compares with the plain whole-line sort.
    times = by_job[job if job != "-" else "whole line"]
    kib = rss.get(name, "")
    rows.append([name, "%.3f" % median] +
                ([ratio(median, times.get("sort-n"))] if all_cores else []) +
                [ratio(median, times.get("sort-1")), ratio(median, cat),
                 "%.0f" % (int(kib) / 1024) if kib.isdigit() else "?"])

widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
print("%s, %s MiB (x: median time over that of GNU sort doing the same job; cat: the floor)"
      % (kind, size))
line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(cells, widths)))
print(line(headers))
print(line(["-" * w for w in widths]))
previous_job = None
for (name, job, role, _), row in zip(plan, rows):
    if previous_job is not None and job != previous_job:
        print()
    previous_job = job
    print(line(row))
print(check)
EOF
    if [[ -n $keep_json ]]; then
        mkdir -p "$keep_json" && cp "$work/$kind.json" "$keep_json/"
    fi
done
