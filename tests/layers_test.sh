#!/bin/bash
# The layer check (cmake/check_layers.cmake) passes on the tree as it is, and refuses a copy of
# it with one fault planted: an include that goes up a layer, one between the two front ends, a
# host header or a read of errno outside platform/, and a folder that has no layer.
# Usage: layers_test.sh SOURCE_DIR CMAKE.
set -u

source_dir=${1:?usage: layers_test.sh SOURCE_DIR CMAKE}
cmake=${2:?usage: layers_test.sh SOURCE_DIR CMAKE}
map=$(sed -n 's/^  "\([a-z]*:[a-z,]*\)"$/\1/p' "$source_dir/cmake/layers.cmake" | paste -sd '|')
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
    "$cmake" -DSOURCE_DIR="$1" -DLAYER_MAP="$map" -P "$source_dir/cmake/check_layers.cmake" > "$work/said" 2>&1
}

if ! check "$source_dir/src"; then
    echo "FAIL: the tree itself breaks its layers:"; cat "$work/said"; failures=$((failures + 1))
fi

# Each case: the file a line is added to, the line, and what the refusal must name.
while IFS='|' read -r file line named; do
    rm -rf "$work/src"
    cp -r "$source_dir/src" "$work/src"
    mkdir -p "$(dirname "$work/src/$file")"
    printf '%s\n' "$line" >> "$work/src/$file"
    if check "$work/src"; then
        echo "FAIL: '$line' in $file was let through"; failures=$((failures + 1))
    elif ! grep -qF "$named" "$work/said"; then
        echo "FAIL: the refusal of '$line' in $file does not name $named:"; cat "$work/said"; failures=$((failures + 1))
    fi
done <<'CASES'
lines/line_store.cpp|#include "pipeline/sort_input.h"|lines/line_store.cpp
order/rules.h|#include "keys/key_options.h"|order/rules.h
external/merge.cpp|#include "keys/keyed_sort.h"|external/merge.cpp
pipeline/sort_input.cpp|#include "output/plan.h"|pipeline/sort_input.cpp
run/run.cpp|#include "rowsort/run.h"|run/run.cpp
keys/key_encoding.cpp|#include <unistd.h>|host headers
rowsort/run.cpp|#include <sys/stat.h>|host headers
pipeline/sort_input.cpp|int seen = errno;|errno is read
extras/start.cpp|#include "platform/platform.h"|has no layer
shell/front_end.cpp|#include "run/run.h"|shell/front_end.cpp
CASES

[ "$failures" -eq 0 ] && echo "layers: every planted fault refused"
exit $((failures > 0))
