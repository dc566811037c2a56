#!/usr/bin/env python3
"""The benchmark scripts' CSV results: one row per timed command of one hyperfine run, in the
columns bench/plot.sh reads. compare.sh and rowsort_speed.sh both write through this file, so the
two agree on the columns.

usage: bench_csv.py header CSV
           Starts CSV (replaced) with the header line.
       bench_csv.py rows CSV SCRIPT KIND SIZE_MB CORES NPROC JSON NAMES RSS
           Appends a row for each command of hyperfine's JSON export JSON. NAMES has one line per
           command, "hyperfine command name|job|label"; RSS has "hyperfine command name|KiB"
           lines (a command missing from it gets an empty peak_rss_kib). CORES is "all" or "1".

The machine is named in every row (nproc, the CPU model from /proc/cpuinfo, GNU sort's version,
the date), so that CSVs from several runs and machines can be put together and still say where
each figure came from. Times are seconds.
"""
import csv
import datetime
import json
import subprocess
import sys

COLUMNS = ["script", "kind", "size_mb", "job", "label", "cores", "median_s", "mean_s", "min_s",
           "max_s", "stddev_s", "runs", "peak_rss_kib", "command", "nproc", "cpu_model",
           "sort_version", "date"]


def cpu_model():
    # x86 names it "model name"; some ARM kernels give only "Hardware" or nothing at all.
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Hardware", "cpu model"):
                    return " ".join(value.split())
    except OSError:
        pass
    return "unknown CPU"


def sort_version():
    try:
        first = subprocess.run(["sort", "--version"], capture_output=True, text=True,
                               check=False).stdout.splitlines()
    except OSError:
        return ""
    return first[0].split()[-1] if first else ""


def read_pairs(path):
    pairs = {}
    with open(path) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line:
                name, _, rest = line.partition("|")
                pairs[name] = rest
    return pairs


def seconds(value):
    return "" if value is None else "%.6f" % value


def write_rows(args):
    path, script, kind, size_mb, cores, nproc, json_path, names_path, rss_path = args
    names = read_pairs(names_path)
    rss = read_pairs(rss_path)
    results = json.load(open(json_path))["results"]
    machine = [nproc, cpu_model(), sort_version(),
               datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")]
    with open(path, "a", newline="") as out:
        writer = csv.writer(out)
        for result in results:
            name = result["command"]
            job, _, label = names.get(name, "|" + name).partition("|")
            kib = rss.get(name, "")
            writer.writerow([script, kind, size_mb, job, label, cores,
                             seconds(result.get("median")), seconds(result.get("mean")),
                             seconds(result.get("min")), seconds(result.get("max")),
                             seconds(result.get("stddev")), len(result.get("times", [])),
                             kib if kib.isdigit() else "", name] + machine)


def main(argv):
    if len(argv) == 2 and argv[0] == "header":
        with open(argv[1], "w", newline="") as out:
            csv.writer(out).writerow(COLUMNS)
        return 0
    if len(argv) == 10 and argv[0] == "rows":
        write_rows(argv[1:])
        return 0
    sys.stderr.write("usage: bench_csv.py header CSV | rows CSV SCRIPT KIND SIZE_MB CORES NPROC "
                     "JSON NAMES RSS\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
