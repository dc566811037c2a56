#!/usr/bin/env bash
# Times rowsift against GNU sort and cat on generated data, one hyperfine run per data kind, and
# prints per kind: median wall time, the ratios to GNU sort (all cores and one core) doing the
# comparable job, the ratio to cat (the floor: read the file, write it), and peak RSS; with --csv
# it also writes one row per command and kind, which bench/plot.sh draws.
#
# usage: bench/compare.sh [--size MB] [--kinds "random logs ..." | --shapes] [--runs N]
#                         [--build DIR] [--memory SIZE] [--in-place] [--baseline BIN] [--lf]
#                         [--one-core] [--plain] [--no-sort] [--quick] [--make] [--keep-json DIR]
#                         [--csv FILE] [--verbose]
#
#   --size MB       data size per kind in MiB (default 1024)
#   --kinds LIST    data kinds of gen_lines (default: random words logs columns dups)
#   --shapes        every kind: the five above and staircase heads runs urls dna digits hugeline
#                   nul utf16 sorted reversed organpipe (gen_lines makes the last three in memory,
#                   about 1.6 times --size)
#   --runs N        timed runs per command after one warm-up run (default 5)
#   --build DIR     build folder holding rowsift and gen_lines (default: build in the repository)
#   --memory SIZE   memory budget such as 512M or 1G (K, M or G, powers of 1024): rowsift runs
#                   with ROWSIFT_MEMORY=SIZE, GNU sort with -S SIZE instead of -S 80%, and both
#                   put their temporary files next to the data (TMPDIR and sort -T)
#   --in-place      also time rowsift sorting a copy of the data in place (FILE FILE), and the
#                   same for a copy that has a second hard link
#   --baseline BIN  also time a second rowsift (an older build, say) in every rowsift row, in the
#                   same hyperfine run; column "x base" gives each rowsift row over its base row
#   --lf            data with LF line ends (rowsift writes CR LF, so its output is larger)
#   --one-core      run everything under taskset -c 0, and GNU sort with --parallel=1 only
#   --plain         only the whole-line sort (no -i/-f/-l variants): a fifth of the time
#   --no-sort       leave GNU sort out (its rows, ratios and check): for comparing rowsift with
#                   --baseline, which then takes minutes instead of most of an hour
#   --quick         smoke run: 4 MiB, 2 runs (under a minute); --size/--runs still override
#   --make          build rowsift and gen_lines in DIR first (otherwise nothing is built)
#   --keep-json DIR keep hyperfine's JSON exports in DIR
#   --csv FILE      write the results to FILE (replaced): a header, then per kind one row per
#                   command - script, kind, size_mb, job, label (cat, rowsift, rowsift-i, ...,
#                   base..., sort-n, sort-1), cores (all, or 1 under --one-core), median_s,
#                   mean_s, min_s, max_s, stddev_s, runs, peak_rss_kib, command, nproc,
#                   cpu_model, sort_version, date; the table is printed as well
#   --verbose       show hyperfine's own output
#
# Needs: hyperfine, python3 (reads hyperfine's JSON), GNU time at /usr/bin/time (Debian package
# "time"), GNU sort; taskset (util-linux) for --one-core. Data and outputs live in a temporary
# folder (TMPDIR, default /tmp) that is removed at the end; it needs about three times --size free
# (four with --memory, for the temporary files).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
old_kinds="random words logs columns dups"
shape_kinds="$old_kinds staircase heads runs urls dna digits hugeline nul utf16 sorted reversed organpipe"
size=1024
runs=5
kinds=$old_kinds
build="$repo/build"
memory=""
in_place=0
baseline=""
lf=0
one_core=0
no_sort=0
plain=0
quick=0
make_first=0
keep_json=""
csv=""
verbose=0
size_set=0
runs_set=0
kinds_set=0
shapes=0

fail() {
    echo "compare.sh: $*" >&2
    exit 1
}
# shellcheck source=bench/bench_common.sh
source "$repo/bench/bench_common.sh"

while [[ $# -gt 0 ]]; do
    case "$1" in
        --size) size=${2:?--size needs a number}; size_set=1; shift 2 ;;
        --kinds) kinds=${2:?--kinds needs a list}; kinds_set=1; shift 2 ;;
        --shapes) kinds=$shape_kinds; shapes=1; shift ;;
        --runs) runs=${2:?--runs needs a number}; runs_set=1; shift 2 ;;
        --build) build=${2:?--build needs a folder}; shift 2 ;;
        --memory) memory=${2:?--memory needs a size}; shift 2 ;;
        --in-place) in_place=1; shift ;;
        --baseline) baseline=${2:?--baseline needs a program}; shift 2 ;;
        --lf) lf=1; shift ;;
        --one-core) one_core=1; shift ;;
        --no-sort) no_sort=1; shift ;;
        --plain) plain=1; shift ;;
        --quick) quick=1; shift ;;
        --make) make_first=1; shift ;;
        --keep-json) keep_json=${2:?--keep-json needs a folder}; shift 2 ;;
        --csv) csv=${2:?--csv needs a file name}; shift 2 ;;
        --verbose) verbose=1; shift ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) fail "unknown argument '$1' (try --help)" ;;
    esac
done
if [[ $quick == 1 ]]; then
    [[ $size_set == 1 ]] || size=4
    [[ $runs_set == 1 ]] || runs=2
fi
[[ $kinds_set == 1 && $shapes == 1 ]] && fail "--kinds and --shapes both choose the kinds: give one"
[[ -n ${kinds// /} ]] || fail "--kinds needs at least one kind"
check_size_and_runs "$size" "$runs"
# Only the units both read alike: without one GNU sort reads KiB and rowsift bytes, rowsift
# has no T, GNU sort no lower-case g.
[[ -z $memory || $memory =~ ^[1-9][0-9]*[KMG]$ ]] ||
    fail "--memory must be a whole number with K, M or G (512M, 1G), not '$memory'"

check_tools "$one_core"

if [[ $make_first == 1 ]]; then
    cmake --build "$build" -j 8 --target rowsift gen_lines >&2 || fail "build in $build failed"
fi
find_build "$build" compare.sh "or pass --make or --build DIR" rowsift gen_lines
rowsift="$build/rowsift"
gen_lines="$build/gen_lines"
if [[ -n $baseline ]]; then
    [[ -f $baseline && -x $baseline ]] || fail "--baseline: '$baseline' is not an executable file"
    baseline="$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")"
fi
# Unknown kinds fail here, before minutes of timing the others: gen_lines knows its kinds.
for kind in $kinds; do
    "$gen_lines" "$kind" 0 /dev/null 2>/dev/null || fail "gen_lines has no kind '$kind'"
done

if [[ -n $csv ]]; then
    python3 "$repo/bench/bench_csv.py" header "$csv" || fail "cannot write '$csv'"
fi

# The input and two outputs at the peak (the check below); one more for the temporary files of
# an external sort under --memory.
make_work rowsift-compare "$size" $((3 + (${#memory} > 0 ? 1 : 0)))
input="$work/in.txt"
output="$work/out.txt"
in_place_file="$work/in-place.txt"
linked_file="$work/linked.txt"
second_link="$work/linked-too.txt"


cores=$(nproc)
pin=""          # prefix of the command strings hyperfine hands to sh
pin_args=()     # the same, for commands this script runs itself
if [[ $one_core == 1 ]]; then
    pin="taskset -c 0 "
    pin_args=(taskset -c 0)
    cores=1
fi

# The memory budget: the same size for both, and temporary files on the data's disk, so an
# external sort is measured against the same disk for both.
rowsift_env=""      # prefix of rowsift's command strings
rowsift_env_args=() # the same, for the checks
sort_memory="-S 80%"
if [[ -n $memory ]]; then
    rowsift_env="ROWSIFT_MEMORY=$memory TMPDIR='$work' "
    rowsift_env_args=(env "ROWSIFT_MEMORY=$memory" "TMPDIR=$work")
    sort_memory="-S $memory -T '$work'"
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
#  - A NUL ends rowsift's key, not GNU sort's: on nul and utf16 data the orders differ.
tab=$'\t'
jobs=(
    "whole line|||"
    "-i|-i|-f -s"
    "-f5|-f5|-s -t '$tab' -k1.5"
    "-l10|-l10|-s -t '$tab' -k1.1,1.10"
    "-i -f3 -l8|-i -f3 -l8|-f -s -t '$tab' -k1.3,1.10"
)
[[ $plain == 1 ]] && jobs=("${jobs[0]}")

# Ways rowsift writes its result: a new file, the input file itself, the input file when it has
# a second hard link.
targets="new"
[[ $in_place == 1 ]] && targets="new in-place linked"

# Before every run, of every command: remove what any command wrote, so that at most one output
# exists at a time and dropping the previous output's pages (a large cost for a file the size of
# the input) is not charged to the next command. The in-place commands then get a fresh copy of
# the input to sort; making it is part of the preparation, so it is not timed.
clean="rm -f '$output' '$in_place_file' '$linked_file' '$second_link'"

# Builds the plan: one line per command, "name|job|role|target|prepare|command", role being
# rowsift, base (the --baseline binary), sort-n (all cores), sort-1 (one thread) or cat.
plan() {
    local entry job flags sort_options shown sep role binary label target suffix file prepare command
    printf '%s|%s|%s|%s|%s|%s\n' "cat" "-" "cat" "-" "$clean" "${pin}cat '$input' > '$output'"
    for entry in "${jobs[@]}"; do
        IFS='|' read -r job flags sort_options _ <<<"$entry|"
        sep=${flags:+ }
        for role in rowsift ${baseline:+base}; do
            binary=$rowsift
            label=rowsift
            if [[ $role == base ]]; then
                binary=$baseline
                label=base
            fi
            for target in $targets; do
                case $target in
                    new) suffix=""; prepare=$clean ;;
                    in-place) file=$in_place_file; suffix=" (in place)"
                        prepare="$clean && cp '$input' '$file'" ;;
                    linked) file=$linked_file; suffix=" (in place, 2 links)"
                        prepare="$clean && cp '$input' '$file' && ln '$file' '$second_link'" ;;
                esac
                if [[ $target == new ]]; then
                    command="${rowsift_env}${pin}'$binary' $flags '$input' '$output' > /dev/null"
                else
                    command="${rowsift_env}${pin}'$binary' $flags '$file' '$file' > /dev/null"
                fi
                printf '%s|%s|%s|%s|%s|%s\n' "$label$sep$flags$suffix" "$job" "$role" "$target" \
                    "$prepare" "$command"
            done
        done
        sep=${sort_options:+ }
        shown=${sort_options//"'$tab'"/TAB}
        [[ $no_sort == 1 ]] && continue
        if [[ $one_core == 0 ]]; then
            printf '%s|%s|%s|%s|%s|%s\n' "sort -P$cores$sep$shown" "$job" "sort-n" "-" "$clean" \
                "LC_ALL=C ${pin}sort --parallel=$cores $sort_memory $sort_options -o '$output' '$input'"
        fi
        printf '%s|%s|%s|%s|%s|%s\n' "sort -P1$sep$shown" "$job" "sort-1" "-" "$clean" \
            "LC_ALL=C ${pin}sort --parallel=1 $sort_memory $sort_options -o '$output' '$input'"
    done
}

# What the input holds that bears on comparing outputs: prints the names of the facts that hold
# among nul (a NUL byte), cr (a CR anywhere), unended (no LF at the end), low (a byte 0x01-0x0C
# other than LF, which sorts below the CR that GNU sort keeps in a CR LF line).
input_facts() {
    python3 - "$input" <<'EOF'
import mmap, os, re, sys
path = sys.argv[1]
if os.path.getsize(path) == 0:
    sys.exit(0)
with open(path, "rb") as f:
    data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    facts = []
    if data.find(b"\0") >= 0: facts.append("nul")
    if data.find(b"\r") >= 0: facts.append("cr")
    if data[-1:] != b"\n": facts.append("unended")
    if re.search(rb"[\x01-\x09\x0b\x0c]", data): facts.append("low")
    print(" ".join(facts))
EOF
}

# Whether rowsift's whole-line output ($1) is GNU sort's ($2), or why the two cannot be compared.
# They are the same only where rowsift's lines and GNU sort's are, and order alike.
whole_line_verdict() {
    local facts
    if cmp -s "$1" "$2"; then
        echo "yes"
        return
    fi
    facts=" $(input_facts) "
    if [[ $facts != *" cr "* ]] && tr -d '\r' <"$1" | cmp -s - "$2"; then
        echo "yes, but for the CR rowsift writes before each LF"
    elif [[ $facts == *" nul "* ]]; then
        echo "not comparable: lines hold NUL bytes, which end rowsift's key and not GNU sort's"
    elif [[ $facts == *" unended "* ]]; then
        echo "not comparable: the last line has no line end, which the two write differently"
    elif [[ $facts == *" cr "* && $facts == *" low "* ]]; then
        echo "not comparable: bytes below CR in lines, which GNU sort compares with the line's CR"
    else
        echo "NO - the figures above are not comparable"
    fi
}

memory_note=""
[[ -n $memory ]] && memory_note=", memory $memory (rowsift: ROWSIFT_MEMORY; sort: -S $memory -T)"
echo "rowsift compare: ${size} MiB per kind, $runs runs, $(nproc) CPUs$([[ $one_core == 1 ]] && echo ', pinned to CPU 0')$([[ $lf == 1 ]] && echo ', LF line ends')$memory_note"
echo "rowsift: $rowsift"
[[ -n $baseline ]] && echo "baseline: $baseline"
echo "GNU sort: $(sort --version | head -1); hyperfine $(hyperfine --version | cut -d' ' -f2)"

gen_options=()
[[ $lf == 1 ]] && gen_options=(--lf)
for kind in $kinds; do
    echo
    echo "== $kind ==" >&2
    "$gen_lines" "$kind" "$size" "$input" "${gen_options[@]}" ||
        fail "gen_lines failed for kind '$kind'"
    plan >"$work/plan"

    hyperfine_args=(--warmup 1 --runs "$runs" --export-json "$work/$kind.json")
    # One --prepare per command, in the commands' order.
    while IFS='|' read -r name _ _ _ prepare command; do
        hyperfine_args+=(--prepare "$prepare" --command-name "$name" "$command")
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
    while IFS='|' read -r name _ _ _ prepare command; do
        sh -c "$prepare" || fail "preparing '$name' failed on kind '$kind'"
        /usr/bin/time -f %M -o "$work/rss.one" sh -c "$command" ||
            fail "'$name' failed on kind '$kind'"
        printf '%s|%s\n' "$name" "$(tail -1 "$work/rss.one")" >>"$work/rss"
    done <"$work/plan"
    sh -c "$clean"

    # A fast wrong answer is no result: in byte order rowsift's output must be exactly sort's.
    "${rowsift_env_args[@]}" "${pin_args[@]}" "$rowsift" "$input" "$work/check.rowsift" >/dev/null ||
        fail "rowsift failed on kind '$kind' in the check"
    if [[ $no_sort == 1 ]]; then
        checks="whole-line output not checked against GNU sort (--no-sort)"
    else
        LC_ALL=C "${pin_args[@]}" sort --parallel="$cores" -S 80% -o "$work/check.sort" "$input" ||
            fail "GNU sort failed on kind '$kind' in the check"
        checks="whole-line output identical to GNU sort: $(whole_line_verdict "$work/check.rowsift" "$work/check.sort")"
        rm -f "$work/check.sort"
    fi
    # Sorting in place must give what sorting into a new file gives, and through either link.
    if [[ $in_place == 1 ]]; then
        cp "$input" "$linked_file"
        ln "$linked_file" "$second_link"
        "${rowsift_env_args[@]}" "${pin_args[@]}" "$rowsift" "$linked_file" "$linked_file" >/dev/null ||
            fail "rowsift failed on kind '$kind' in the in-place check"
        if cmp -s "$second_link" "$work/check.rowsift"; then
            verdict="yes"
        else
            verdict="NO - the in-place figures are not comparable"
        fi
        checks+=$'\n'"whole-line output in place (2 links) identical to the new file's: $verdict"
        sh -c "$clean"
    fi
    rm -f "$work/check.rowsift"

    python3 - "$kind" "$size" "$cores" "$work/plan" "$work/$kind.json" "$work/rss" "$checks" <<'EOF'
import json
import sys

kind, size, cores, plan_path, json_path, rss_path, checks = sys.argv[1:8]
plan = [line.rstrip("\n").split("|", 5) for line in open(plan_path) if line.strip()]
medians = {r["command"]: r["median"] for r in json.load(open(json_path))["results"]}
rss = dict(line.rstrip("\n").split("|", 1) for line in open(rss_path) if line.strip())

by_job = {}
base = {}
for name, job, role, target, _, _ in plan:
    by_job.setdefault(job, {}).setdefault(role, medians[name])
    if role == "base":
        base[(job, target)] = medians[name]
cat = by_job["-"]["cat"]


def ratio(value, reference):
    return "-" if reference is None else "%.2f" % (value / reference)


# Under --one-core there is no all-cores sort, and so no column for it; without --baseline no
# base rows, and so no column for them.
all_cores = cores != "1"
with_base = bool(base)
headers = ["command", "median s"] + (["x sort-P" + cores] if all_cores else []) + \
    ["x sort-P1", "x cat"] + (["x base"] if with_base else []) + ["peak RSS MiB"]
rows = []
for name, job, role, target, _, _ in plan:
    median = medians[name]
    # cat's row compares with the plain whole-line sort.
    times = by_job[job if job != "-" else "whole line"]
    kib = rss.get(name, "")
    base_ratio = ratio(median, base.get((job, target))) if role in ("rowsift", "base") else "-"
    rows.append([name, "%.3f" % median] +
                ([ratio(median, times.get("sort-n"))] if all_cores else []) +
                [ratio(median, times.get("sort-1")), ratio(median, cat)] +
                ([base_ratio] if with_base else []) +
                ["%.0f" % (int(kib) / 1024) if kib.isdigit() else "?"])

widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
print("%s, %s MiB (x: median time over that of GNU sort doing the same job; cat: the floor)"
      % (kind, size))
line = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(cells, widths)))
print(line(headers))
print(line(["-" * w for w in widths]))
previous_job = None
for (name, job, role, target, _, _), row in zip(plan, rows):
    if previous_job is not None and job != previous_job:
        print()
    previous_job = job
    print(line(row))
print(checks)
EOF
    if [[ -n $keep_json ]]; then
        mkdir -p "$keep_json" && cp "$work/$kind.json" "$keep_json/"
    fi
    if [[ -n $csv ]]; then
        # The label names the program and its variant in one word (rowsift-i-f3-l8, base-f5,
        # rowsift-inplace); the job says which GNU sort rows it goes with.
        while IFS='|' read -r name job role target _ _; do
            label=$role
            [[ $role == rowsift || $role == base ]] && [[ $job != "whole line" ]] &&
                label+=$(tr -d ' ' <<<"$job")
            case $target in
                in-place) label+=-inplace ;;
                linked) label+=-linked ;;
            esac
            printf '%s|%s|%s\n' "$name" "$job" "$label"
        done <"$work/plan" >"$work/names"
        python3 "$repo/bench/bench_csv.py" rows "$csv" compare "$kind" "$size" \
            "$([[ $one_core == 1 ]] && echo 1 || echo all)" "$(nproc)" "$work/$kind.json" \
            "$work/names" "$work/rss" || fail "writing the results of kind '$kind' to '$csv' failed"
    fi
done
