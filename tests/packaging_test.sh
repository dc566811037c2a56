#!/bin/bash
# Checks what users get: `cmake --install` into a fresh prefix, and the Debian package that
# `cpack -G DEB` makes from the build folder. Both must hold the two programs, rowsift and rowsort,
# their manual pages and bash completion at their usual places, and lib/rowsift/gnubin/sort, a
# relative link that resolves to the rowsort beside it; each program they hold, rowsort through
# that link too, must sort a small file correctly.
# Usage: packaging_test.sh BUILD_DIR SOURCE_DIR; CMAKE and CPACK may name the tools to use.
# Exit status 77 (skipped) when cpack or dpkg-deb is missing.
set -u

build_dir=${1:?usage: packaging_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: packaging_test.sh BUILD_DIR SOURCE_DIR}
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for tool in "$cmake" "$cpack" dpkg-deb; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
[ -f "$build_dir/CPackConfig.cmake" ] || { echo "FAIL: no CPackConfig.cmake in $build_dir"; exit 1; }

# The folder under the prefix that gnubin is in, as the build was configured (lib, or a
# multiarch folder under /usr).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$libdir" ] || libdir=lib

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-packaging.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# One small run: mixed line ends, a missing last line end, and case-blind order, which differs
# from byte order here, so a program that ignored -i or kept LF line ends would be caught.
printf 'pear\r\nbanana\nCherry\napple' >"$scratch/input.txt"
printf 'apple\r\nbanana\r\nCherry\r\npear\r\n' >"$scratch/expected.txt"
# rowsort, on the same file, gives LC_ALL=C sort's bytes: LF ends, a CR being content, and a last
# line that gets its LF. -f folds case, so Cherry goes after banana. -k2 of these one-field lines
# is empty, so under -s the input order stays; a program that ignored -s would turn the lines'
# whole order round (-r), one that ignored -k would sort them in reverse.
printf 'apple\nbanana\nCherry\npear\r\n' >"$scratch/expected-rowsort.txt"
printf 'pear\r\nbanana\nCherry\napple\n' >"$scratch/expected-rowsort-key.txt"

# check_program LABEL BINARY: sorts the small file with BINARY and compares the result.
check_program() {
    local label=$1 binary=$2 output=$scratch/$1.sorted
    if [ ! -x "$binary" ]; then
        fail "$label: $binary is missing or not executable"
        return
    fi
    # Relative names: a name beginning with / is read as an option group unless it exists.
    if ! (cd "$scratch" && "$binary" -i input.txt "$label.sorted") >"$scratch/$label.stdout" 2>&1; then
        fail "$label: $binary -i exited with status $?:"
        cat "$scratch/$label.stdout"
        return
    fi
    cmp -s "$output" "$scratch/expected.txt" || fail "$label: wrong sorted output: $(od -c "$output")"
    grep -q '^Time to sort 4 lines was [0-9]* seconds$' "$scratch/$label.stdout" ||
        fail "$label: no timing line for 4 lines in: $(cat "$scratch/$label.stdout")"
}

# check_rowsort LABEL BINARY: sorts the small file with BINARY as rowsort, into a file with -o
# and onto standard output, and compares the results.
check_rowsort() {
    local label=$1 binary=$2 output=$scratch/$1.rowsorted
    if [ ! -x "$binary" ]; then
        fail "$label: $binary is missing or not executable"
        return
    fi
    if ! "$binary" -f -o "$output" "$scratch/input.txt" >"$scratch/$label.rowsort.stdout" 2>&1; then
        fail "$label: $binary -f -o exited with status $?: $(cat "$scratch/$label.rowsort.stdout")"
        return
    fi
    [ ! -s "$scratch/$label.rowsort.stdout" ] ||
        fail "$label: $binary -f -o printed: $(cat "$scratch/$label.rowsort.stdout")"
    cmp -s "$output" "$scratch/expected-rowsort.txt" || fail "$label: wrong rowsort -f output: $(od -c "$output")"
    if ! "$binary" -s -k2 -r "$scratch/input.txt" >"$output" 2>"$scratch/$label.rowsort.stderr"; then
        fail "$label: $binary -s -k2 -r exited with status $?: $(cat "$scratch/$label.rowsort.stderr")"
        return
    fi
    cmp -s "$output" "$scratch/expected-rowsort-key.txt" ||
        fail "$label: wrong rowsort -s -k2 -r output: $(od -c "$output")"
}

# check_man_page LABEL PAGE NAME_LINE: man(1) can show PAGE (plain or compressed), and what it
# shows holds NAME_LINE, the page's NAME line.
check_man_page() {
    local label=$1 page=$2 name_line=$3
    if ! command -v man >/dev/null 2>&1; then
        echo "note: man is not installed; $label manual page $page not rendered"
        return
    fi
    if ! LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat man -l "$page" >"$scratch/$label.man" 2>&1; then
        fail "$label: man -l $page failed: $(cat "$scratch/$label.man")"
        return
    fi
    grep -q "$name_line" "$scratch/$label.man" || fail "$label: man -l $page does not show '$name_line'"
}

# check_extras LABEL ROOT LIBDIR: under the prefix ROOT, the completion files match the sources,
# and LIBDIR/rowsift/gnubin/sort is a relative link that resolves to ROOT/bin/rowsort and sorts
# as rowsort does.
check_extras() {
    local label=$1 root=$2 link=$2/$3/rowsift/gnubin/sort name target
    for name in rowsift rowsort; do
        if [ -f "$root/share/bash-completion/completions/$name" ]; then
            cmp -s "$root/share/bash-completion/completions/$name" "$source_dir/completion/$name" ||
                fail "$label: share/bash-completion/completions/$name differs from completion/$name"
        else
            fail "$label: no share/bash-completion/completions/$name"
        fi
    done
    if [ ! -L "$link" ]; then
        fail "$label: $link is no symbolic link"
        return
    fi
    target=$(readlink "$link")
    case $target in
        /*) fail "$label: $link points to the absolute $target, which holds only where it was made" ;;
    esac
    [ "$(readlink -f "$link")" = "$(readlink -f "$root/bin/rowsort")" ] ||
        fail "$label: $link -> $target does not resolve to $root/bin/rowsort"
    check_rowsort "$label-gnubin" "$link"
}

# The NAME line man shows for each page.
name_line_rowsift='rowsift - sort the lines of a text file'
name_line_rowsort='rowsort - sort lines of text files'

# --- cmake --install into a scratch prefix --------------------------------------------------
prefix=$scratch/prefix
if ! "$cmake" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    fail "cmake --install failed:"
    cat "$scratch/install.log"
else
    check_program installed "$prefix/bin/rowsift"
    check_rowsort installed "$prefix/bin/rowsort"
    check_extras installed "$prefix" "$libdir"
    for name in rowsift rowsort; do
        name_line=name_line_$name
        if [ -f "$prefix/share/man/man1/$name.1" ]; then
            cmp -s "$prefix/share/man/man1/$name.1" "$source_dir/doc/$name.1" ||
                fail "installed manual page differs from doc/$name.1"
            check_man_page "installed-$name" "$prefix/share/man/man1/$name.1" "${!name_line}"
        else
            fail "cmake --install put no share/man/man1/$name.1 into the prefix"
        fi
    done
fi

# --- the Debian package ---------------------------------------------------------------------
# -B keeps the package and CPack's staging folder out of the build folder.
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" \
        >"$scratch/cpack.log" 2>&1; then
    fail "cpack -G DEB failed:"
    cat "$scratch/cpack.log"
    echo "$failures check(s) failed"
    exit 1
fi
# A warning from CPack means a setting it could not read as meant.
if grep -qi -e 'warning' -e 'error' "$scratch/cpack.log"; then
    fail "cpack -G DEB warned:"
    cat "$scratch/cpack.log"
fi
debs=("$scratch"/package/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made ${#debs[@]} .deb files, expected one: ${debs[*]}"
    echo "$failures check(s) failed"
    exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = rowsift ] || fail "Package is '$(field Package)', expected rowsift"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', expected utils"
[ -n "$(field Maintainer)" ] || fail "the package has no Maintainer"
[ "$(field Version)" = "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$build_dir/CPackConfig.cmake")-1" ] || fail "Version is '$(field Version)'"
summary=$(sed -n 's/^set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
[ -n "$summary" ] || fail "no CPACK_PACKAGE_DESCRIPTION_SUMMARY in CPackConfig.cmake"
case "$(field Description)" in
    "$summary"*) ;;
    *) fail "Description does not begin with the summary '$summary': $(field Description)" ;;
esac
for name in rowsift rowsort; do
    case "$(field Description)" in
        *"$name"*) ;;
        *) fail "Description does not mention $name: $(field Description)" ;;
    esac
done
depends=$(field Depends)
# LZ4 is linked in where the build found its static library; xxHash is built in from its header.
shared_libraries="libc6"
if readelf -d "$build_dir/rowsort" 2>/dev/null | grep -q 'NEEDED.*liblz4'; then
    shared_libraries="$shared_libraries liblz4-1"
fi
for library in $shared_libraries; do
    case ", $depends," in
        *", $library "* | *", $library,"*) ;;
        *) fail "Depends '$depends' does not name $library" ;;
    esac
done
# The C++ runtime is linked in: loading the shared one would double a small sort's time. So is
# xxHash, whose shared library cost every run its loading.
case ", $depends," in
    *", libstdc++6"*) fail "Depends '$depends' names libstdc++6, which the programs link in" ;;
    *", libxxhash"*) fail "Depends '$depends' names xxHash, which the programs build in" ;;
esac
for program in rowsift rowsort; do
    if readelf -d "$build_dir/$program" 2>/dev/null | grep -q 'NEEDED.*libxxhash'; then
        fail "$program loads libxxhash, which it should build in"
    fi
done
if command -v dpkg >/dev/null 2>&1; then
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
        fail "Architecture is '$(field Architecture)', this system is $(dpkg --print-architecture)"
fi

# Exactly the two programs, their compressed (or, without gzip, plain) manual pages, their
# completion and the gnubin link, owned by root.
dpkg-deb -c "$deb" >"$scratch/contents.txt"
files=$(awk '$1 !~ /^d/ {print $6}' "$scratch/contents.txt" | LC_ALL=C sort | tr '\n' ' ')
expected_files="./usr/bin/rowsift ./usr/bin/rowsort ./usr/$libdir/rowsift/gnubin/sort \
./usr/share/bash-completion/completions/rowsift ./usr/share/bash-completion/completions/rowsort"
case "$files" in
    "$expected_files ./usr/share/man/man1/rowsift.1.gz ./usr/share/man/man1/rowsort.1.gz " |\
    "$expected_files ./usr/share/man/man1/rowsift.1 ./usr/share/man/man1/rowsort.1 ") ;;
    *) fail "unexpected package contents: $files" ;;
esac
awk '$2 != "root/root" {bad = 1} END {exit bad}' "$scratch/contents.txt" ||
    fail "package files not owned by root/root: $(cat "$scratch/contents.txt")"
for name in rowsift rowsort; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$name\$" "$scratch/contents.txt" || fail "usr/bin/$name is not mode 0755"
done

root=$scratch/root
if ! dpkg-deb -x "$deb" "$root"; then
    fail "dpkg-deb -x failed"
else
    check_program packaged "$root/usr/bin/rowsift"
    check_rowsort packaged "$root/usr/bin/rowsort"
    check_extras packaged "$root/usr" "$libdir"
    for name in rowsift rowsort; do
        name_line=name_line_$name
        page=$(ls "$root/usr/share/man/man1/$name".1* 2>/dev/null | head -n 1)
        if [ -n "$page" ]; then
            check_man_page "packaged-$name" "$page" "${!name_line}"
        else
            fail "no $name manual page in the package"
        fi
    done
    # The checksums dpkg verifies after installation must describe the files as packaged.
    dpkg-deb -e "$deb" "$scratch/control"
    if [ -f "$scratch/control/md5sums" ]; then
        (cd "$root" && md5sum --quiet -c "$scratch/control/md5sums") >"$scratch/md5.log" 2>&1 ||
            fail "md5sums do not match the packaged files: $(cat "$scratch/md5.log")"
    else
        fail "the package has no md5sums"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install and Debian package checked: $(basename "$deb"), Depends: $depends"
exit 0
