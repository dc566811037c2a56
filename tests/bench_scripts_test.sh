#!/bin/bash
# Checks that the benchmark scripts and the chart agree: compare.sh --csv and rowsort_speed.sh
# --csv, on tiny data, write rows whose times are numbers, and plot.sh turns those CSVs into one
# SVG that parses as XML and names what it draws. plot.sh also fails with one clear line on a
# CSV that is not a results CSV, and when gnuplot is missing.
# Usage: bench_scripts_test.sh SOURCE_DIR BUILD_DIR. Exit status 77 (skipped) without gnuplot,
# hyperfine, python3 or GNU time.
set -u

source_dir=${1:?usage: bench_scripts_test.sh SOURCE_DIR BUILD_DIR}
build_dir=${2:?usage: bench_scripts_test.sh SOURCE_DIR BUILD_DIR}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for tool in gnuplot hyperfine python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
if [ ! -x /usr/bin/time ]; then
    echo "SKIP: GNU time is not installed at /usr/bin/time"
    exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-bench-test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# Every row of CSV $1 from script $2: as many rows as $3, each with a label of $4 (a regular
# expression), cores $5, and min <= median <= max, none below zero and max above it.
check_rows() {
    python3 - "$@" <<'EOF'
import csv, re, sys
path, script, count, labels, cores = sys.argv[1:6]
rows = list(csv.DictReader(open(path, newline="")))
problems = []
if len(rows) != int(count):
    problems.append("%d rows, not %s" % (len(rows), count))
for row in rows:
    try:
        low, median, high = (float(row[k]) for k in ("min_s", "median_s", "max_s"))
        # hyperfine takes a shell's start off each time, which can leave a tiny job at zero
        # on a busy machine; the slowest run still took some time.
        if not 0 <= low <= median <= high or high <= 0:
            problems.append("times out of order in %s" % row)
    except ValueError:
        problems.append("a time that is not a number in %s" % row)
    if row["script"] != script or not re.fullmatch(labels, row["label"]) or row["cores"] != cores:
        problems.append("unexpected script, label or cores in %s" % row)
    if not row["nproc"].isdigit() or not row["cpu_model"] or not row["runs"] == "1":
        problems.append("no machine or runs in %s" % row)
if problems:
    print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
}

quiet=(--quick --size 2 --runs 1 --build "$build_dir")
if TMPDIR=$scratch "$source_dir/bench/compare.sh" "${quiet[@]}" --kinds random --plain \
    --csv "$scratch/compare.csv" >"$scratch/compare.out" 2>&1; then
    grep -q '^rowsift ' "$scratch/compare.out" || fail "compare.sh printed no table"
    check_rows "$scratch/compare.csv" compare 4 'cat|rowsift|sort-n|sort-1' all ||
        fail "compare.sh --csv wrote other rows than cat, rowsift and two GNU sorts"
else
    fail "compare.sh --csv failed: $(tail -3 "$scratch/compare.out")"
fi
if TMPDIR=$scratch "$source_dir/bench/rowsort_speed.sh" "${quiet[@]}" --one-core \
    --csv "$scratch/rowsort.csv" >"$scratch/rowsort.out" 2>&1; then
    grep -q -- '-t, -k3,3n' "$scratch/rowsort.out" || fail "rowsort_speed.sh printed no table"
    # cat for each of three kinds, and two rows for each of the nine or ten jobs.
    jobs=$(grep -c ',rowsort,' "$scratch/rowsort.csv")
    { [ "$jobs" -ge 9 ] && check_rows "$scratch/rowsort.csv" rowsort_speed $((3 + 2 * jobs)) \
        'cat|rowsort|sort-1' 1; } || fail "rowsort_speed.sh --csv wrote unexpected rows"
else
    fail "rowsort_speed.sh --csv failed: $(tail -3 "$scratch/rowsort.out")"
fi

# The chart of both, and what it must name: the programs, the kinds, the jobs, the machine.
if [ -s "$scratch/compare.csv" ] && [ -s "$scratch/rowsort.csv" ]; then
    if "$source_dir/bench/plot.sh" "$scratch/compare.csv" "$scratch/rowsort.csv" \
        -o "$scratch/chart.svg" >"$scratch/plot.out" 2>&1; then
        python3 - "$scratch/chart.svg" <<'EOF' || fail "the chart lacks what it must show"
import sys, xml.etree.ElementTree as tree
root = tree.parse(sys.argv[1]).getroot()
text = " ".join(" ".join(node.itertext()) for node in root.iter())
wanted = ["rowsift, all CPUs", "rowsort, 1 CPU", "GNU sort, all CPUs", "GNU sort, 1 CPU",
          "cat (read, write)", "random", "-k3,3n", "CPUs; GNU sort"]
missing = [w for w in wanted if w not in text]
if root.tag != "{http://www.w3.org/2000/svg}svg" or missing:
    print("not an SVG, or missing: %s" % missing)
    sys.exit(1)
EOF
    else
        fail "plot.sh failed: $(cat "$scratch/plot.out")"
    fi
fi

printf 'kind,median_s\nrandom,1\n' >"$scratch/other.csv"
if "$source_dir/bench/plot.sh" "$scratch/other.csv" -o "$scratch/other.svg" 2>"$scratch/other.err"; then
    fail "plot.sh drew a CSV without the results' columns"
elif ! grep -q "is not a results CSV" "$scratch/other.err" || [ -e "$scratch/other.svg" ]; then
    fail "plot.sh on a foreign CSV said: $(cat "$scratch/other.err")"
fi

# Without gnuplot on PATH: nothing but bash, as plot.sh looks for gnuplot before it runs anything.
mkdir "$scratch/bin"
ln -s "$(command -v bash)" "$scratch/bin/bash"
if [ -s "$scratch/compare.csv" ]; then
    if PATH=$scratch/bin "$scratch/bin/bash" "$source_dir/bench/plot.sh" "$scratch/compare.csv" \
        -o "$scratch/none.svg" 2>"$scratch/none.err"; then
        fail "plot.sh succeeded without gnuplot"
    elif ! grep -q "gnuplot not found" "$scratch/none.err"; then
        fail "plot.sh without gnuplot said: $(cat "$scratch/none.err")"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "bench scripts: CSVs and chart agree"
