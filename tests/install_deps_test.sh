#!/bin/bash
# Checks scripts/install-deps without touching the system: it runs with a PATH of its own that
# holds the few real tools it uses and stand-ins for dpkg-query, apt-get, sudo, id, locale and
# localedef, which answer from files and write down how they were called. The script must ask
# apt for exactly what is missing (update first, noninteractive, through sudo when not root),
# run no apt at all when nothing is, make the collation locale only for --tests, and fail with a
# message where apt-get is missing or fails, or where a user who is not root has no sudo.
# Usage: install_deps_test.sh SOURCE_DIR.
set -u

source_dir=${1:?usage: install_deps_test.sh SOURCE_DIR}
script=$source_dir/scripts/install-deps
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[ -x "$script" ] || { echo "FAIL: $script is missing or not executable"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowsift-install-deps.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
real_bash=$(command -v bash)

# make_tools DIR STAND-IN...: DIR holds the real tools the script needs and the named stand-ins.
make_tools() {
    local dir=$1 tool
    shift
    mkdir -p "$dir"
    for tool in bash env grep sed cat; do ln -s "$(command -v "$tool")" "$dir/$tool"; done
    for tool in "$@"; do
        case $tool in
            dpkg-query) body='package=${!#}; grep -qx "$package" "$FAKE/installed" || exit 1
                              printf "install ok installed"' ;;
            apt-get) body='echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$FAKE/log"
                           [ "$1" != install ] || [ ! -e "$FAKE/apt-fails" ] || exit 100' ;;
            sudo) body='echo "sudo $*" >>"$FAKE/log"; exec "$@"' ;;
            id) body='cat "$FAKE/uid"' ;;
            locale) body='cat "$FAKE/locales"' ;;
            localedef) body='echo "localedef $*" >>"$FAKE/log"' ;;
        esac
        printf '#!%s\n%s\n' "$real_bash" "$body" >"$dir/$tool"
        chmod +x "$dir/$tool"
    done
}

all_tools=(dpkg-query apt-get sudo id locale localedef)
every_package="cmake make g++ liblz4-dev libxxhash-dev libgtest-dev strace util-linux acl attr
groff-base man-db dpkg-dev file locales clang"

# run_case NAME TOOLS UID INSTALLED LOCALES ARGUMENT...: runs the script in a fresh case folder
# with the stand-ins TOOLS (blank-separated), user id UID, the packages INSTALLED and the
# locales LOCALES, apt-get install failing when $apt_fails is 1; leaves its status in $status and its output and the stand-ins' log in the
# case folder.
run_case() {
    local name=$1 tools=$2 uid=$3 installed=$4 locales=$5
    shift 5
    case_dir=$scratch/$name
    mkdir -p "$case_dir"
    make_tools "$case_dir/bin" $tools
    printf '%s\n' "$uid" >"$case_dir/uid"
    printf '%s\n' $installed >"$case_dir/installed"
    printf '%s\n' $locales >"$case_dir/locales"
    : >"$case_dir/log"
    [ "$apt_fails" -eq 0 ] || touch "$case_dir/apt-fails"
    FAKE=$case_dir PATH=$case_dir/bin "$case_dir/bin/bash" "$script" "$@" >"$case_dir/output" 2>&1
    status=$?
}

# expect_log NAME EXPECTED: the stand-ins were called exactly as EXPECTED (one call a line).
expect_log() {
    local got
    got=$(cat "$scratch/$1/log")
    [ "$got" = "$2" ] || fail "$1: expected the calls
$2
but got
$got
and the output $(cat "$scratch/$1/output")"
}

expect_status() {
    [ "$status" -eq "$2" ] || fail "$1: status $status, expected $2: $(cat "$scratch/$1/output")"
}

expect_output() {
    grep -q -- "$2" "$scratch/$1/output" || fail "$1: no '$2' in the output: $(cat "$scratch/$1/output")"
}

noninteractive=DEBIAN_FRONTEND=noninteractive
apt_fails=0

# Nothing missing: no apt, no locale made, no sudo asked for even by a user without it.
run_case complete "dpkg-query apt-get id locale localedef" 1000 "$every_package" "C en_US.utf8" --tests
expect_status complete 0
expect_log complete ""

# Root, two build packages missing: the lists are updated, then exactly those two installed.
run_case root-build "${all_tools[*]}" 0 "cmake make liblz4-dev libxxhash-dev" "C"
expect_status root-build 0
expect_log root-build "apt-get update $noninteractive
apt-get install -y g++ libgtest-dev $noninteractive"

# Not root: the same through sudo; with --tests the test tools and an extra package too, and the
# locale made.
run_case user-tests "${all_tools[*]}" 1000 "cmake make g++ liblz4-dev libxxhash-dev libgtest-dev util-linux acl
attr groff-base man-db dpkg-dev file locales" "C C.utf8 POSIX" --tests clang
expect_status user-tests 0
expect_log user-tests "sudo env $noninteractive apt-get update
apt-get update $noninteractive
sudo env $noninteractive apt-get install -y strace clang
apt-get install -y strace clang $noninteractive
sudo localedef -i en_US -f UTF-8 en_US.UTF-8
localedef -i en_US -f UTF-8 en_US.UTF-8"

# Without --tests neither the test tools nor the locale are asked for.
run_case no-tests "${all_tools[*]}" 0 "cmake make g++ liblz4-dev libxxhash-dev libgtest-dev" "C"
expect_status no-tests 0
expect_log no-tests ""

# Failures: apt-get install fails; a user who is not root has no sudo; no apt-get at all.
apt_fails=1
run_case apt-fails "${all_tools[*]}" 0 "cmake" "C" --tests
expect_status apt-fails 1
expect_output apt-fails "apt-get install -y .* failed"
apt_fails=0
run_case no-sudo "dpkg-query apt-get id locale localedef" 1000 "cmake" "C"
expect_status no-sudo 1
expect_output no-sudo "sudo is not installed"
expect_log no-sudo ""
run_case no-apt "id locale localedef" 0 "" "C"
expect_status no-apt 1
expect_output no-apt "Debian and Ubuntu"
run_case wrong-argument "${all_tools[*]}" 0 "$every_package" "C" --test
expect_status wrong-argument 2
expect_output wrong-argument "usage:"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install-deps checked with stand-ins for apt, dpkg-query and sudo"
exit 0
