#!/usr/bin/env bash
# Times rowsort against GNU sort with the same options on the jobs rowsort is measured by: keyed
# sorts on comma-separated records, -h -V -g -M keys, -u, -R, and the whole-line sort of words in
# the C locale and under en_US.UTF-8. One hyperfine run per kind of data (cat, then each job for
# both programs, by turns), then per job: the medians, how many times faster rowsort is, the
# ratio to cat, peak RSS, and whether the two outputs are the same bytes.
#
# usage: bench/rowsort_speed.sh [--size MB] [--runs N] [--quick] [--build DIR] [--csv FILE]
#                               [--one-core] [--verbose]
#
#   --size MB     data size per kind in MiB (default 512)
#   --runs N      timed runs per command after one warm-up run (default 3)
#   --quick       smoke run: 4 MiB, 2 runs (under a minute); --size/--runs still override
#   --build DIR   build folder holding rowsort and gen_lines (default: build in the repository)
#   --csv FILE    write the results to FILE (replaced), in bench/compare.sh's columns (see
#                 bench/bench_csv.py); label rowsort, sort-n (GNU sort on all CPUs), sort-1
#                 (under --one-core) or cat; the table is printed as well
#   --one-core    run everything under taskset -c 0, both programs with --parallel=1
#   --verbose     show hyperfine's own output
#
# Both programs read the same LF data from gen_lines (records, measures, words) and write a new
# file (-o; the outputs are removed before every run, outside its time). GNU sort runs with
# -S 80%, or its default buffer would send it through temporary files where rowsort, which sizes
# its budget from the machine's free memory, sorts in memory. Needs: hyperfine, python3, GNU time
# at /usr/bin/time, GNU sort, taskset for --one-core, and the en_US.UTF-8 locale for the locale
# row (left out, with a note, without it). Data and outputs live in a temporary folder (TMPDIR,
# default /tmp) that is removed at the end; it needs about three times --size free.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=512
runs=3
build="$repo/build"
csv=""
one_core=0
quick=0
verbose=0
size_set=0
runs_set=0

fail() {
    echo "rowsort_speed.sh: $*" >&2
    exit 1
}
# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

while [[ $# -gt 0 ]]; do
    case "$1" in
        --size) size=${2:?--size needs a number}; size_set=1; shift 2 ;;
        --runs) runs=${2:?--runs needs a number}; runs_set=1; shift 2 ;;
        --quick) quick=1; shift ;;
        --build) build=${2:?--build needs a folder}; shift 2 ;;
        --csv) csv=${2:?--csv needs a file name}; shift 2 ;;
        --one-core) one_core=1; shift ;;
        --verbose) verbose=1; shift ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) fail "unknown argument '$1' (try --help)" ;;
    esac
done
if [[ $quick == 1 ]]; then
    [[ $size_set == 1 ]] || size=4
    [[ $runs_set == 1 ]] || runs=2
fi
check_size_and_runs "$size" "$runs"
check_tools "$one_core"
find_build "$build" rowsort_speed.sh "or pass --build DIR" rowsort gen_lines
rowsort="$build/rowsort"
gen_lines="$build/gen_lines"
# locale -a spells it en_US.utf8; both programs take either name.
utf8_locale=""
locale -a 2>/dev/null | grep -qix 'en_US\.utf-\?8' && utf8_locale=en_US.UTF-8
[[ -n $utf8_locale ]] || echo "rowsort_speed.sh: no en_US.UTF-8 locale: its row is left out" >&2

if [[ -n $csv ]]; then
    python3 "$repo/bench/bench_csv.py" header "$csv" || fail "cannot write '$csv'"
fi

# The input, and the two outputs of the check at once.
make_work rowsort-speed "$size" 3
input="$work/in.txt"
output="$work/out.txt"
rowsort_output="$work/check.rowsort"
sort_output="$work/check.sort"
# -R needs the same random bytes in every run and on every machine, for both programs.
seed="$work/seed"
printf 'rowsort-speed-16' >"$seed"


nproc=$(nproc)
pin=""
parallel="--parallel=$nproc"
sort_label=sort-n
cores=all
if [[ $one_core == 1 ]]; then
    pin="taskset -c 0 "
    parallel="--parallel=1"
    sort_label=sort-1
    cores=1
fi

# The jobs: "kind|locale|options", options as both programs take them.
jobs=(
    "records|C|"
    "records|C|-t, -k3,3n"
    "records|C|-t, -k2,2 -u"
    "records|C|-t, -k2,2R --random-source='$seed'"
    "measures|C|-t, -k1,1h"
    "measures|C|-t, -k2,2V"
    "measures|C|-t, -k3,3g"
    "measures|C|-t, -k4,4M"
    "words|C|"
)
[[ -n $utf8_locale ]] && jobs+=("words|$utf8_locale|")

# Builds the plan of one kind: one line per command, "name|job|label|command", the command
# writing to @OUT@. The job is the options as the table shows them, with the locale where it is
# not C. rowsort gets --parallel only on one core: on all it uses every CPU it may run on.
plan() {
    local kind=$1 entry job_kind locale options shown job in_locale rowsort_parallel=""
    [[ $one_core == 1 ]] && rowsort_parallel="$parallel "
    printf '%s|%s|%s|%s\n' "cat" "-" "cat" "${pin}cat '$input' > '@OUT@'"
    for entry in "${jobs[@]}"; do
        IFS='|' read -r job_kind locale options <<<"$entry"
        [[ $job_kind == "$kind" ]] || continue
        shown=${options//" --random-source='$seed'"/}
        job=${shown:-whole line}
        in_locale=""
        [[ $locale != C ]] && in_locale=" (LC_ALL=$locale)"
        job+=$in_locale
        printf '%s|%s|%s|%s\n' "rowsort${shown:+ $shown}$in_locale" "$job" rowsort \
            "LC_ALL=$locale ${pin}'$rowsort' ${rowsort_parallel}$options '$input' -o '@OUT@'"
        printf '%s|%s|%s|%s\n' "sort -P${parallel#--parallel=}${shown:+ $shown}$in_locale" \
            "$job" "$sort_label" \
            "LC_ALL=$locale ${pin}sort $parallel -S 80% $options '$input' -o '@OUT@'"
    done
}

# Whether two -t, -k3,3g outputs ($1, $2) are the same lines in the same order once the lines
# whose key is a NaN are left out: GNU sort orders NaNs by bytes of a long double that nothing
# sets, so among them its order is its own.
same_but_nans() {
    python3 - "$1" "$2" <<'EOF'
import itertools, math, sys
def numbers(path):
    with open(path, "rb") as lines:
        for line in lines:
            fields = line.split(b",")
            try:
                if len(fields) > 2 and math.isnan(float(fields[2])):
                    continue
            except ValueError:
                pass
            yield line
pairs = itertools.zip_longest(numbers(sys.argv[1]), numbers(sys.argv[2]))
sys.exit(0 if all(a == b for a, b in pairs) else 1)
EOF
}

echo "rowsort speed: ${size} MiB per kind, $runs runs, $nproc CPUs$([[ $one_core == 1 ]] && echo ', pinned to CPU 0')"
echo "rowsort: $rowsort"
echo "GNU sort: $(sort --version | head -1); hyperfine $(hyperfine --version | cut -d' ' -f2)"

for kind in records measures words; do
    echo
    echo "== $kind ==" >&2
    "$gen_lines" "$kind" "$size" "$input" --lf || fail "gen_lines failed for kind '$kind'"
    plan "$kind" >"$work/plan"

    hyperfine_args=(--warmup 1 --runs "$runs" --export-json "$work/$kind.json")
    while IFS='|' read -r name _ _ command; do
        hyperfine_args+=(--prepare "rm -f '$output'" --command-name "$name" "${command//@OUT@/$output}")
    done <"$work/plan"
    echo "timing $(wc -l <"$work/plan") commands, $runs runs each..." >&2
    if [[ $verbose == 1 ]]; then
        hyperfine "${hyperfine_args[@]}" >&2 || fail "hyperfine failed for kind '$kind'"
    else
        hyperfine --style none "${hyperfine_args[@]}" >/dev/null ||
            fail "hyperfine failed for kind '$kind' (rerun with --verbose)"
    fi
    rm -f "$output"

    # One more run of each command: peak RSS (%M, KiB, the largest resident set under time), and
    # the outputs to compare. A fast wrong answer is no result; -R is a different shuffle in each
    # program, so its outputs are not compared.
    : >"$work/rss"
    : >"$work/verdicts"
    while IFS='|' read -r name job label command; do
        [[ $label == rowsort ]] && file=$rowsort_output || file=$sort_output
        [[ $label == cat ]] && file=$output
        /usr/bin/time -f %M -o "$work/rss.one" sh -c "${command//@OUT@/$file}" ||
            fail "'$name' failed on kind '$kind'"
        printf '%s|%s\n' "$name" "$(tail -1 "$work/rss.one")" >>"$work/rss"
        if [[ $label == "$sort_label" ]]; then
            if [[ $command == *--random-source* ]]; then
                verdict="not compared (a random order)"
            elif cmp -s "$rowsort_output" "$sort_output"; then
                verdict="yes"
            elif [[ $job == *3g* ]] && same_but_nans "$rowsort_output" "$sort_output"; then
                verdict="yes, but for the order among NaNs"
            else
                verdict="NO"
            fi
            printf '%s|%s\n' "$job" "$verdict" >>"$work/verdicts"
            rm -f "$rowsort_output" "$sort_output"
        fi
    done <"$work/plan"
    rm -f "$output"

    python3 - "$kind" "$size" "$sort_label" "$work/plan" "$work/$kind.json" "$work/rss" \
        "$work/verdicts" <<'EOF'
import json
import sys

kind, size, sort_label, plan_path, json_path, rss_path, verdicts_path = sys.argv[1:8]
plan = [line.rstrip("\n").split("|", 3) for line in open(plan_path) if line.strip()]
medians = {r["command"]: r["median"] for r in json.load(open(json_path))["results"]}
rss = dict(line.rstrip("\n").split("|", 1) for line in open(rss_path) if line.strip())
verdicts = dict(line.rstrip("\n").split("|", 1) for line in open(verdicts_path) if line.strip())

times = {}
memory = {}
for name, job, label, _ in plan:
    times.setdefault(job, {})[label] = medians[name]
    kib = rss.get(name, "")
    memory.setdefault(job, {})[label] = "%.0f" % (int(kib) / 1024) if kib.isdigit() else "?"
cat = times["-"]["cat"]

headers = ["job", "rowsort s", "sort s", "faster", "x cat", "RSS MiB rowsort/sort", "same bytes"]
rows = [["cat", "%.3f" % cat, "", "", "1.00", memory["-"]["cat"], ""]]
for job in times:
    if job == "-":
        continue
    mine, theirs = times[job]["rowsort"], times[job][sort_label]
    rows.append([job, "%.3f" % mine, "%.3f" % theirs, "%.1fx" % (theirs / mine),
                 "%.2f" % (mine / cat), memory[job]["rowsort"] + " / " + memory[job][sort_label],
                 verdicts.get(job, "?")])
widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
line = lambda cells: "  ".join(c.ljust(w) if i in (0, len(cells) - 1) else c.rjust(w)
                               for i, (c, w) in enumerate(zip(cells, widths)))
print("%s, %s MiB (faster: GNU sort's median over rowsort's; x cat: rowsort over cat)"
      % (kind, size))
print(line(headers).rstrip())
print(line(["-" * w for w in widths]))
for row in rows:
    print(line(row).rstrip())
EOF
    if [[ -n $csv ]]; then
        cut -d'|' -f1-3 "$work/plan" >"$work/names"
        python3 "$repo/bench/bench_csv.py" rows "$csv" rowsort_speed "$kind" "$size" "$cores" \
            "$nproc" "$work/$kind.json" "$work/names" "$work/rss" ||
            fail "writing the results of kind '$kind' to '$csv' failed"
    fi
done
