#!/bin/bash
# Checks the hand-written manual pages, rowsift.1 and rowsort.1: each renders without a single
# groff warning and man(1) shows it at 80 columns with no line wider than that, with its NAME line
# and its sections. rowsift.1 must also list every message rowsift can print, spelt as the program
# prints it, so that a changed message cannot leave the page behind (rowsort's messages are GNU
# sort's and are not listed one by one).
# Usage: man_page_test.sh SOURCE_DIR. Exit status 77 (skipped) when groff or man is missing.
set -u

source_dir=${1:?usage: man_page_test.sh SOURCE_DIR}
page=$source_dir/doc/rowsift.1
rowsort_page=$source_dir/doc/rowsort.1
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for tool in groff man; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
for manual in "$page" "$rowsort_page"; do
    [ -f "$manual" ] || { echo "FAIL: no manual page at $manual"; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-man.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# check_rendering LABEL PAGE NAME_LINE HEADING...: PAGE renders without a warning, and man -l shows
# it at 80 columns, no line wider, with NAME_LINE (a regular expression) and every HEADING.
# Leaves what man showed in $scratch/LABEL.man.
check_rendering() {
    local label=$1 manual=$2 name_line=$3 heading widest
    shift 3
    # -ww turns on every warning category; any text on stderr is a fault in the page.
    if ! groff -man -Tutf8 -ww "$manual" >"$scratch/$label.groff" 2>"$scratch/$label.groff.err"; then
        fail "$label: groff exited with status $?"
    fi
    if [ -s "$scratch/$label.groff.err" ]; then
        fail "$label: groff -man -Tutf8 -ww printed warnings:"
        cat "$scratch/$label.groff.err"
    fi

    # What a user sees. C.UTF-8 makes man-db format for the utf8 device whatever the caller's locale.
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$manual" >"$scratch/$label.man" \
            2>"$scratch/$label.man.err"; then
        fail "$label: man -l exited with an error"
    fi
    if [ -s "$scratch/$label.man.err" ]; then
        fail "$label: man -l printed on stderr:"
        cat "$scratch/$label.man.err"
    fi
    for heading in "$@"; do
        grep -q "^$heading\$" "$scratch/$label.man" || fail "$label: man -l output has no section $heading"
    done
    grep -q "$name_line" "$scratch/$label.man" || fail "$label: man -l output has no NAME line: $name_line"
    widest=$(LC_ALL=C.UTF-8 wc -L <"$scratch/$label.man")
    [ "$widest" -le 80 ] || fail "$label: man -l output at MANWIDTH=80 has a line of $widest columns"
}

check_rendering rowsift "$page" '^ *rowsift - sort the lines of a text file' \
    NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS EXAMPLES
check_rendering rowsort "$rowsort_page" '^ *rowsort - sort lines of text files' \
    NAME SYNOPSIS DESCRIPTION OPTIONS ORDER "EXIT STATUS" ENVIRONMENT FILES LIMITATIONS EXAMPLES "SEE ALSO"
# The order is bytes in the C locale and the locale's collation in another; the page must say both.
tr -s ' \n' '  ' <"$scratch/rowsort.man" >"$scratch/rowsort.words"
grep -q 'C locale' "$scratch/rowsort.words" || fail "rowsort: the page does not say how the C locale orders"
grep -q "locale's collation" "$scratch/rowsort.words" || fail "rowsort: the page does not say the locale's collation orders"

# What follows is for rowsift.1 alone.

# Plain text of the page: ASCII device so that \- and \(aq come out as the bytes the program
# prints, no overstriking, and all white space (line breaks included) folded to one blank.
groff -man -Tascii -P-cbou "$page" 2>/dev/null | tr -s ' \n\t' '   ' >"$scratch/page.txt"

# Every string literal of the driver and the command-line reader that ends in a line end is a
# message, a progress line or a line of the usage text. Conversions such as %s or %llu stand for
# one word of the page (the page writes "Reading inputfile...").
grep -ho '"\([^"\\]\|\\.\)*\\n"' "$source_dir"/src/run/*.cpp |
    sed -e 's/^"//' -e 's/"$//' -e 's/\(\\n\)*$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g' \
        -e 's/^ *//' -e 's/  */ /g' | sort -u >"$scratch/messages.txt"

# A broken extraction must not pass as "nothing to check": the program has seven failure
# messages and two option warnings at the least.
errors=$(grep -c -e '!$' -e 'option expected' "$scratch/messages.txt")
if [ "$errors" -lt 9 ]; then
    fail "found only $errors failure and warning messages in src/run/*.cpp; expected at least 9"
fi

while IFS= read -r message; do
    [ -n "$message" ] || continue
    pattern=$(printf '%s\n' "$message" | sed -e 's/[][\.*^$+?(){}|]/\\&/g' -e 's/%[a-z]*[a-z]/[^ ]+/g')
    if ! grep -Eq -- "$pattern" "$scratch/page.txt"; then
        fail "the manual page does not mention the program's text: $message"
    fi
done <"$scratch/messages.txt"

checked=$(wc -l <"$scratch/messages.txt")
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "both manual pages render cleanly; rowsift.1 lists all $checked texts of the program"
exit 0
