#!/usr/bin/env bash
# Packing and extracting a real data tree with `zem`, side by side with
# `zip -r -6` / `unzip` and, as the floor, `tar -cf` / `tar -xf`: wall time
# (best of three runs) and archive size, in one run.
#
#   bash bench/bench_tool.sh [DATA_DIR]
#
# DATA_DIR defaults to the installed pingus game data (installed when
# missing).  Builds the tool in out/bench-tool (Release).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

data="${1:-/usr/share/games/pingus/data}"
if [ ! -d "$data" ]; then
    zem_install_packages pingus-data zip unzip
fi
zem_install_packages "${ZEM_NATIVE_PACKAGES[@]}"

build="$ZEM_OUT/bench-tool"
cmake -S "$ZEM_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$ZEM_JOBS" --target zem_cli >/dev/null
zem="$build/tools/zem/zem"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Best wall time of three runs of a command, in seconds; `prepare` runs
# before each, untimed.
best_of_three() {
    local prepare="$1" command="$2" best="" i start end t
    for i in 1 2 3; do
        eval "$prepare"
        start=$(date +%s.%N)
        eval "$command" >/dev/null
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    printf '%.3f' "$best"
}

input_bytes=$(du -sb "$data" | cut -f1)
files=$(find "$data" -type f | wc -l)
printf 'Data: %s (%d files, %d bytes), %d cores\n\n' "$data" "$files" "$input_bytes" "$(nproc)"
printf '%-26s %10s %12s %8s\n' "command" "seconds" "bytes" "ratio"

row() {  # name seconds file
    local size=""
    [ -n "$3" ] && size=$(stat -c %s "$3")
    if [ -n "$size" ]; then
        printf '%-26s %10s %12s %8.3f\n' "$1" "$2" "$size" "$(awk -v s="$size" -v i="$input_bytes" 'BEGIN { print s / i }')"
    else
        printf '%-26s %10s\n' "$1" "$2"
    fi
}

t=$(best_of_three "rm -f '$work/a.zem'" "'$zem' pack '$data' -o '$work/a.zem' --quiet")
row "zem pack (2 jobs)" "$t" "$work/a.zem"
t=$(best_of_three "rm -f '$work/a1.zem'" "'$zem' pack '$data' -o '$work/a1.zem' --quiet --jobs 1")
row "zem pack (1 job)" "$t" "$work/a1.zem"
t=$(best_of_three "rm -f '$work/b.zem'" "'$zem' pack '$data' -o '$work/b.zem' --quiet --best")
row "zem pack --best" "$t" "$work/b.zem"
t=$(best_of_three "rm -f '$work/a.zip'" "(cd '$data' && zip -q -r -6 '$work/a.zip' .)")
row "zip -r -6" "$t" "$work/a.zip"
t=$(best_of_three "rm -f '$work/a.tar'" "tar -cf '$work/a.tar' -C '$data' .")
row "tar -cf" "$t" "$work/a.tar"

t=$(best_of_three "rm -rf '$work/x'; mkdir '$work/x'" "'$zem' extract '$work/a.zem' -C '$work/x' --quiet")
row "zem extract" "$t" ""
t=$(best_of_three "rm -rf '$work/y'; mkdir '$work/y'" "unzip -q '$work/a.zip' -d '$work/y'")
row "unzip" "$t" ""
t=$(best_of_three "rm -rf '$work/z'; mkdir '$work/z'" "tar -xf '$work/a.tar' -C '$work/z'")
row "tar -xf" "$t" ""
diff -r "$data" "$work/x" >/dev/null && echo && echo "zem extract reproduced the tree exactly."
