#!/bin/bash
# Checks the bash completion of rowsort and rowsift (completion/rowsort, completion/rowsift): each
# file is sourced in a non-interactive bash with no start-up files, COMP_WORDS and COMP_CWORD are
# set as bash sets them, the completion function is called, and COMPREPLY is compared with what a
# user should be offered. rowsort must offer every long option of its option table.
# Usage: completion_test.sh SOURCE_DIR. Exit status 77 (skipped) when bash is missing.
set -u

source_dir=${1:?usage: completion_test.sh SOURCE_DIR}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

command -v bash >/dev/null 2>&1 || { echo "SKIP: bash is not installed"; exit 77; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-completion.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
# File names to complete: a file, a folder whose name begins as another file's does, and a name
# with a blank.
mkdir "$scratch/work" "$scratch/work/folder"
touch "$scratch/work/fruit.txt" "$scratch/work/fo-file" "$scratch/work/two words.txt"
# A command for --compress-program, reached through two folders of PATH.
mkdir "$scratch/bin"
printf '#!/bin/sh\n' >"$scratch/bin/rowsift-test-packer"
chmod +x "$scratch/bin/rowsift-test-packer"
ln -s bin "$scratch/bin-again"

# offered PROGRAM WORD...: what completing the last WORD of `PROGRAM WORD...` offers, one per
# line, sorted. The completion file is found by the program's name, as bash-completion finds it.
offered() {
    local program=$1
    shift
    (cd "$scratch/work" && PATH=$scratch/bin:$scratch/bin-again:$PATH bash --norc --noprofile -c '
        source "$1" || exit 1
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        "_${COMP_WORDS[0]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$source_dir/completion/$program" "$program" "$@") |
        LC_ALL=C sort | sed '/^$/d'
}

# expect "WORDS" "OFFERED": completing WORDS (split at blanks; a literal "_" stands for an empty
# word) offers exactly OFFERED (blank-separated, in C order; "" for nothing).
expect() {
    local words=() word got
    for word in $1; do
        [[ $word == _ ]] && word=
        words+=("$word")
    done
    got=$(offered "${words[@]}" | tr '\n' ' ')
    got=${got% }
    [[ $got == "$2" ]] || fail "completing '$1' offered '$got', expected '$2'"
}

# rowsort: options, option words in each of the ways the shell hands them over, files, folders.
expect "rowsort --sta" "--stable"
expect "rowsort --sort=n" "--sort=numeric"
expect "rowsort --sort = n" "numeric"
expect "rowsort --sort =" "general-numeric human-numeric month numeric random version"
expect "rowsort --sor h" "human-numeric"
expect "rowsort --check=q" "--check=quiet"
expect "rowsort --check = s" "silent"
expect "rowsort --ch" "--check --check="
expect "rowsort -M" "-M"
expect "rowsort fru" "fruit.txt"
expect "rowsort two" "two words.txt"
expect "rowsort -o fru" "fruit.txt"
expect "rowsort --out fru" "fruit.txt"
expect "rowsort --output = fru" "fruit.txt"
expect "rowsort --random-source=fru" "--random-source=fruit.txt"
expect "rowsort --files0-from fru" "fruit.txt"
expect "rowsort -T fo" "folder"
expect "rowsort --temporary-directory = fo" "folder"
expect "rowsort -k fru" ""
expect "rowsort -t fru" ""
expect "rowsort -- --st" ""
expect "rowsort -- fru" "fruit.txt"
expect "rowsort --compress-program=rowsift-test-p" "--compress-program=rowsift-test-packer"
expect "rowsort --compress-program = rowsift-test-p" "rowsift-test-packer"

# Every long option in rowsort's option table, and no other, is offered after "--".
table=$(grep -o '{"[a-z0-9-]*", takes::' "$source_dir/src/rowsort/command_line.cpp" |
    sed 's/{"\([^"]*\)".*/--\1/' | LC_ALL=C sort -u | tr '\n' ' ')
[ "$(printf '%s' "$table" | wc -w)" -ge 30 ] || fail "found only '$table' in rowsort's option table"
offered_options=$(offered rowsort -- | sed 's/=$//' | LC_ALL=C sort -u | tr '\n' ' ')
[[ $offered_options == "$table" ]] || fail "rowsort offers '$offered_options', its option table has '$table'"

# rowsift: its options first, then two file names and nothing after them.
expect "rowsift -" "--help --version -f -i -l"
expect "rowsift -i -" "-f -i -l"
expect "rowsift fru" "fruit.txt"
expect "rowsift -i -f3 fru" "fruit.txt"
expect "rowsift -i in.txt fru" "fruit.txt"
expect "rowsift in.txt out.txt fru" ""
expect "rowsift in.txt -" ""

# Both files register their function for their program's name.
for program in rowsort rowsift; do
    registered=$(bash --norc --noprofile -c 'source "$1" && complete -p "$2"' check \
        "$source_dir/completion/$program" "$program" 2>&1)
    [[ $registered == "complete -F _$program $program" ]] ||
        fail "$program: completion registers '$registered'"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "bash completion of rowsort and rowsift checked"
exit 0
