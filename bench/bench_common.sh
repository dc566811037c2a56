# shellcheck shell=bash
# What the benchmark scripts share, sourced by them: the checks of their common options and of
# the tools they need, the build folder's programs, and the work folder with room for the data.
# Each function fails the script through its own fail(), which prints "SCRIPT: message".

# --size (MiB, fractions allowed) and --runs (a positive whole number).
check_size_and_runs() {
    [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]] || fail "--size must be a number of MiB, not '$1'"
    [[ $2 =~ ^[1-9][0-9]*$ ]] || fail "--runs must be a positive whole number, not '$2'"
}

# hyperfine, python3 (it reads hyperfine's JSON), GNU time, GNU sort; taskset when $1 is 1.
check_tools() {
    command -v hyperfine >/dev/null || fail "hyperfine not found (Debian: apt-get install hyperfine)"
    command -v python3 >/dev/null || fail "python3 not found; it reads hyperfine's JSON"
    [[ -x /usr/bin/time ]] || fail "/usr/bin/time not found (Debian: apt-get install time)"
    sort --version 2>/dev/null | grep -q 'GNU coreutils' || fail "GNU sort not found"
    if [[ $1 == 1 ]]; then
        command -v taskset >/dev/null || fail "taskset not found (Debian: apt-get install util-linux)"
    fi
}

# The build folder $1 as an absolute path, into $build, after checking that it holds the
# programs named after it ($3 is the advice for a missing one); warns where it is no Release
# build. $2 is the script's name for the warning.
find_build() {
    local folder=$1 script=$2 advice=$3 program
    shift 3
    build=$(cd "$folder" 2>/dev/null && pwd) || fail "build folder '$folder' not found (use --build DIR)"
    for program in "$@"; do
        [[ -x $build/$program ]] || fail "$build/$program not found: build it, $advice"
    done
    if [[ -f $build/CMakeCache.txt ]] &&
        ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
        echo "$script: warning: $build is not a Release build; figures will mislead" >&2
    fi
}

# A new work folder under TMPDIR (default /tmp) named after $1, into $work, removed when the
# script exits, with room checked for $3 copies of $2 MiB of data.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    local need_kb free_kb
    need_kb=$(python3 -c "print(int(float('$2') * 1024 * $3) + 1024)")
    free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
    ((free_kb > need_kb)) || fail "$work has ${free_kb} KiB free, needs about ${need_kb} KiB"
}
