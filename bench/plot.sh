#!/usr/bin/env bash
# Draws the CSVs of bench/compare.sh --csv and bench/rowsort_speed.sh --csv as one SVG chart:
# median time per kind of data (compare.sh: the whole-line sort) or per job (rowsort_speed.sh),
# for rowsift or rowsort, GNU sort and cat, on all CPUs and on one, on a log scale, the machine,
# the data sizes and the dates in the caption. An all-CPU run and a --one-core run of the same
# script go together: give both CSVs.
#
# usage: bench/plot.sh CSV... -o OUT.svg [--title TEXT] [--width PX]
#
#   -o OUT.svg    the chart to write (replaced)
#   --title TEXT  the chart's heading (default: "rowsift and rowsort against GNU sort")
#   --width PX    width in pixels (default 900, what a README on GitHub shows unscaled)
#
# Where several CSVs hold the same kind, job, program and core count, the last one given wins.
# Only the whole-line job of compare.sh is drawn (its -i/-f/-l variants, --baseline and
# --in-place rows are left out), and under all CPUs GNU sort's one-thread row only when no
# one-core run is given. Needs gnuplot (Debian: gnuplot-nox) and python3.
set -euo pipefail

output=""
title="rowsift and rowsort against GNU sort"
width=900
inputs=()

fail() {
    echo "plot.sh: $*" >&2
    exit 1
}

while [[ $# -gt 0 ]]; do
    case "$1" in
        -o|--output) output=${2:?-o needs a file name}; shift 2 ;;
        --title) title=${2?--title needs a text}; shift 2 ;;
        --width) width=${2:?--width needs a number}; shift 2 ;;
        -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) fail "unknown option '$1' (try --help)" ;;
        *) inputs+=("$1"); shift ;;
    esac
done
[[ ${#inputs[@]} -gt 0 ]] || fail "no CSV given (usage: plot.sh CSV... -o OUT.svg)"
[[ -n $output ]] || fail "no output given (usage: plot.sh CSV... -o OUT.svg)"
[[ $width =~ ^[1-9][0-9]{2,3}$ ]] || fail "--width must be a number of pixels (100 to 9999), not '$width'"
for input in "${inputs[@]}"; do
    [[ -f $input && -r $input ]] || fail "cannot read '$input'"
done
command -v gnuplot >/dev/null ||
    fail "gnuplot not found: it draws the chart (Debian: apt-get install gnuplot-nox)"
command -v python3 >/dev/null || fail "python3 not found; it reads the CSVs"

work=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-plot.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The CSVs become a gnuplot script with the points inline; python3 only reads and arranges, so
# what the chart shows is decided here, in one place.
python3 - "$work/chart.gp" "$output" "$title" "$width" "${inputs[@]}" <<'EOF'
import csv
import math
import sys

script_path, output, title, width = sys.argv[1:5]
inputs = sys.argv[5:]
needed = {"script", "kind", "size_mb", "job", "label", "cores", "median_s", "runs", "nproc",
          "cpu_model", "sort_version", "date"}

rows = []
for path in inputs:
    with open(path, newline="") as source:
        reader = csv.DictReader(source)
        missing = needed - set(reader.fieldnames or [])
        if missing:
            sys.exit("plot.sh: '%s' is not a results CSV of compare.sh or rowsort_speed.sh "
                     "(no column %s)" % (path, ", ".join(sorted(missing))))
        for number, row in enumerate(reader, start=2):
            try:
                row["median"] = float(row["median_s"])
            except ValueError:
                sys.exit("plot.sh: %s:%d: median_s is not a number: '%s'"
                         % (path, number, row["median_s"]))
            if not row["median"] > 0:
                sys.exit("plot.sh: %s:%d: median_s must be above zero for a log scale"
                         % (path, number))
            rows.append(row)

one_core_sort = any(r["label"] == "sort-1" and r["cores"] == "1" for r in rows)


def series_of(row):
    """The series a row belongs to: (program, cores), or None for rows the chart leaves out."""
    label, cores = row["label"], row["cores"]
    if label in ("rowsift", "rowsort"):
        return ("own", cores)
    if label == "sort-n" and cores == "all":
        return ("sort", "all")
    if label == "sort-1" and (cores == "1" or not one_core_sort):
        return ("sort", "1")
    if label == "cat":
        return ("cat", "")
    return None


panels = []  # (script, heading, own program)
for script, program in (("compare", "rowsift"), ("rowsort_speed", "rowsort")):
    if any(r["script"] == script for r in rows):
        panels.append((script, program))
if not panels:
    sys.exit("plot.sh: no rows of compare.sh or rowsort_speed.sh in the CSVs")


def short_job(job):
    return job.replace("-t, ", "").replace(" (LC_ALL=", "\n(")


def group_of(row):
    """The group on the x axis: the kind for compare.sh, the kind and job for rowsort_speed.sh;
    cat belongs to every group of its kind."""
    if row["script"] == "compare":
        return (row["kind"],)
    return (row["kind"], row["job"])


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


sizes = {}
plots = []
for script, program in panels:
    mine = [r for r in rows if r["script"] == script and series_of(r) is not None]
    if script == "compare":
        mine = [r for r in mine if r["job"] in ("whole line", "-")]
    groups = []
    for r in mine:
        if r["label"] != "cat" and group_of(r) not in groups:
            groups.append(group_of(r))
    values = {}
    cat = {}
    for r in mine:
        series = series_of(r)
        if series[0] == "cat":
            # An all-CPU run's cat is preferred to a pinned one: it is the same work.
            if r["cores"] == "all" or r["kind"] not in cat:
                cat[r["kind"]] = r["median"]
        else:
            values[(group_of(r), series)] = r["median"]
    for group in groups:
        if group[0] in cat:
            values[(group, ("cat", ""))] = cat[group[0]]
    sizes[program] = sorted({float(r["size_mb"]) for r in mine})
    names = {("own", "all"): program + ", all CPUs", ("own", "1"): program + ", 1 CPU",
             ("sort", "all"): "GNU sort, all CPUs", ("sort", "1"): "GNU sort, 1 CPU"
             if one_core_sort else "GNU sort --parallel=1", ("cat", ""): "cat (read, write)"}
    order = [s for s in names if any(key[1] == s for key in values)]
    plots.append((script, program, groups, values, order, names))

nprocs = sorted({r["nproc"] for r in rows})
models = sorted({r["cpu_model"] for r in rows})
versions = sorted({r["sort_version"] for r in rows if r["sort_version"]})
dates = sorted({r["date"] for r in rows})
runs = sorted({int(r["runs"]) for r in rows if r["runs"].isdigit()})
caption = "%s, %s CPUs; GNU sort %s; %s; medians of %s runs (hyperfine), page cache warm" % (
    " / ".join(models), " / ".join(nprocs), " / ".join(versions) or "?",
    dates[0] if len(dates) == 1 else dates[0] + " to " + dates[-1],
    "/".join(str(n) for n in runs) or "?")


def mib(values):
    return "/".join(("%g" % v) for v in values) + " MiB"


# Each series: colour, point type (gnuplot's numbers), size. Filled for all CPUs, open for one.
styles = {("own", "all"): ("#1f5fbf", 7, 1.3), ("own", "1"): ("#1f5fbf", 6, 1.3),
          ("sort", "all"): ("#d9661f", 9, 1.4), ("sort", "1"): ("#d9661f", 8, 1.4),
          ("cat", ""): ("#555555", 2, 1.2)}
panel_height = 360
height = 70 + panel_height * len(plots)
out = []
out.append("set terminal svg size %s,%d dynamic font 'sans-serif,12' background '#ffffff'"
           % (width, height))
out.append("set output %s" % quote(output))
out.append("set termoption noenhanced")
out.append("set multiplot layout %d,1 title %s font ',15'" % (len(plots), quote(title)))
out.append("set logscale y")
out.append("set ylabel 'median seconds (log scale)'")
out.append("set grid ytics mytics lc rgb '#dddddd' lw 1")
out.append("set key outside top center horizontal samplen 1 spacing 1.1 font ',11'")
out.append("set border 3 lc rgb '#888888'")
out.append("set tics nomirror textcolor rgb '#222222'")
for number, (script, program, groups, values, order, names) in enumerate(plots):
    lowest = min(values.values())
    highest = max(values.values())
    bottom = 10 ** math.floor(math.log10(lowest))
    # A point right at the top decade's line would sit on the border: one decade more.
    top = 10 ** math.ceil(math.log10(highest * 1.05))
    what = ("rowsift: the whole-line sort, %s of each kind" % mib(sizes[program])
            if script == "compare" else
            "rowsort: GNU sort's options on both, %s of each kind" % mib(sizes[program]))
    out.append("unset arrow")
    out.append("unset label")
    out.append("set title %s font ',13'" % quote(what))
    out.append("set xrange [-0.6:%f]" % (len(groups) - 0.4))
    out.append("set yrange [%g:%g]" % (bottom, top))
    out.append("set format y '%g'")
    ticks = []
    for index, group in enumerate(groups):
        text = group[0] if len(group) == 1 else short_job(group[1]) + "\n" + group[0]
        ticks.append("%s %d" % (quote(text), index))
    out.append("set xtics (%s) rotate by -40 left font ',10' scale 0" % ", ".join(ticks))
    for index in range(len(groups) - 1):
        out.append("set arrow from %f, graph 0 to %f, graph 1 nohead lc rgb '#eeeeee' back"
                   % (index + 0.5, index + 0.5))
    if number == len(plots) - 1:
        out.append("set label %s at screen 0.5, screen 0.015 center font ',10'" % quote(caption))
    spread = 0.7 / max(len(order), 1)
    commands = []
    for position, series in enumerate(order):
        block = "$%s_%d_%d" % (script, number, position)
        offset = (position - (len(order) - 1) / 2) * spread
        out.append("%s << END" % block)
        for index, group in enumerate(groups):
            value = values.get((group, series))
            if value is not None:
                out.append("%f %g" % (index + offset, value))
        out.append("END")
        colour, point, scale = styles[series]
        commands.append("%s using 1:2 with points pt %d ps %g lc rgb '%s' title %s"
                        % (block, point, scale, colour, quote(names[series])))
    # Room below for the slanted names and the caption.
    out.append("set bmargin %d" % (7 if len(plots) == 1 or number == len(plots) - 1 else 6))
    out.append("plot " + ", \\\n     ".join(commands))
out.append("unset multiplot")
with open(script_path, "w") as script:
    script.write("\n".join(out) + "\n")
EOF
gnuplot "$work/chart.gp" 2>"$work/gnuplot.err" || {
    cat "$work/gnuplot.err" >&2
    fail "gnuplot failed to draw '$output'"
}
[[ -s $output ]] || fail "gnuplot wrote nothing to '$output'"
echo "plot.sh: wrote $output" >&2
