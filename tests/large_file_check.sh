#!/usr/bin/env bash
# Opt-in check, not run in CI: sorts a file of more than 4 GiB with the built rowsift and checks
# the line count in the timing line, the output size and the output order; prints the time and
# the peak resident memory. Needs free memory of about 1.3 times the file size and free space of
# twice the file size in FOLDER; with MEMORY, only that much memory and three times the file size
# in FOLDER (the runs too).
#   usage: tests/large_file_check.sh BUILD_DIR [FOLDER] [GIB]
#   env:   IN_PLACE=1 sorts the file into itself instead of into a new file.
#          MEMORY=SIZE sorts with ROWSIFT_MEMORY=SIZE (2G, 512M), in chunks through temporary
#          files in FOLDER, and checks that the peak resident memory stayed within SIZE:
#          MEMORY=2G tests/large_file_check.sh build /work 16
set -euo pipefail
build=${1:?usage: tests/large_file_check.sh BUILD_DIR [FOLDER] [GIB]}
folder=${2:-/tmp}
gib=${3:-4.25}
rowsift=$(cd "$build" && pwd)/rowsift
[ -x "$rowsift" ] || { echo "no rowsift in $build" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package: time)" >&2; exit 2; }

work=$(mktemp -d "$folder/rowsift-large-XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$(awk -v g="$gib" 'BEGIN { printf "%.0f", g * 1073741824 }')

# About 100 KB of varied lowercase lines from a fixed seed (one argument of yes may not pass
# 128 KiB), repeated by yes and cut by head: seconds, not minutes. The cut leaves a last line
# without a line end, which must gain one.
awk 'BEGIN { srand(1); while (n < 100000) { len = 8 + int(rand() * 80); s = "";
             for (i = 0; i < len; i++) s = s sprintf("%c", 97 + int(rand() * 26));
             print s; n += len + 1 } }' > "$work/chunk"
echo "== building $bytes bytes in $work"
yes "$(cat "$work/chunk")" | head -c "$bytes" > "$work/big.txt" || true
size=$(stat -c %s "$work/big.txt")
[ "$size" -gt $((4 << 30)) ] || { echo "the file is only $size bytes" >&2; exit 1; }
line_ends=$(wc -l < "$work/big.txt")
last=$(tail -c 1 "$work/big.txt" | od -An -tx1 | tr -d ' ')
unterminated=$([ "$last" = "0a" ] && echo 0 || echo 1)
lines=$((line_ends + unterminated))
# Every line is written with CR LF: each bare LF gains a CR, an unterminated last line both.
expected_size=$((size + line_ends + 2 * unterminated))

output="$work/out.txt"
[ "${IN_PLACE:-0}" = 1 ] && output="$work/big.txt"
echo "== sorting $lines lines into $(basename "$output")"
budget=()
if [ -n "${MEMORY:-}" ]; then
    budget=(env "ROWSIFT_MEMORY=$MEMORY" "TMPDIR=$work")
    echo "== with ROWSIFT_MEMORY=$MEMORY, temporary files in $work"
fi
/usr/bin/time -v "${budget[@]}" "$rowsift" "$work/big.txt" "$output" > "$work/stdout" 2> "$work/time"
cat "$work/stdout"
grep -E "Elapsed|Maximum resident" "$work/time"

status=0
if [ -n "${MEMORY:-}" ]; then
    limit_kib=$(awk -v m="$MEMORY" 'BEGIN { n = m + 0; u = toupper(substr(m, length(m)));
                 f = u == "G" ? 1048576 : u == "M" ? 1024 : u == "K" ? 1 : 1 / 1024; printf "%.0f", n * f }')
    peak_kib=$(awk '/Maximum resident/ { print $NF }' "$work/time")
    [ "$peak_kib" -le "$limit_kib" ] || { echo "FAIL: peak RSS $peak_kib KiB is over the budget of $limit_kib KiB"; status=1; }
    left=$(find "$work" -mindepth 1 -maxdepth 1 ! -name big.txt ! -name out.txt ! -name chunk ! -name stdout ! -name time | wc -l)
    [ "$left" -eq 0 ] || { echo "FAIL: $left temporary files were left in $work"; status=1; }
fi
expected_line="Time to sort $lines lines was"
grep -q "^$expected_line [0-9]* seconds$" "$work/stdout" || { echo "FAIL: expected \"$expected_line ...\""; status=1; }
got_size=$(stat -c %s "$output")
[ "$got_size" -eq "$expected_size" ] || { echo "FAIL: output is $got_size bytes, expected $expected_size"; status=1; }
# Letters only, so the CR before each LF sorts below every letter and byte order of whole lines
# is the program's order.
echo "== checking the order"
LC_ALL=C sort -c "$output" || { echo "FAIL: the output is not in order"; status=1; }
[ $status -eq 0 ] && echo "OK: $size bytes, $lines lines, output $got_size bytes"
exit $status
