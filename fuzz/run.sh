#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ into BUILD_DIR and runs each for SECONDS (default 60),
# starting from the committed seeds in fuzz/corpus/<target>. Inputs the fuzzer finds go to
# BUILD_DIR/corpus/<target> (the committed seeds are never written), failing inputs to
# BUILD_DIR/artifacts/<target>/. Exits non-zero when any target fails.
#   usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
#   env:   CXX_FUZZ (default clang++), JOBS (build jobs, default 8), FUZZ_FLAGS (extra libFuzzer
#          flags, e.g. "-jobs=8 -workers=8" to fuzz on 8 cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(command_line rules line_store)

cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROWSIFT_FUZZ=ON -DROWSIFT_TESTS=OFF -DROWSIFT_BENCH=OFF -DROWSIFT_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-8}" --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$target for ${seconds}s"
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" ${FUZZ_FLAGS:-} "$corpus" "$here/corpus/$target"; then
    echo "fuzz_$target FAILED: the input that broke it is in $artifacts"
    status=1
  fi
done
exit $status
