#!/usr/bin/env bash
# The zem tool against zip/unzip and tar on three trees: real game data,
# 100,000 small generated files, and a few large generated files.  For each
# tree: pack, extract, cat of one entry and list, each with its wall time
# (best of three runs) and its peak memory (GNU time's maximum resident
# size), and the archive sizes; ratios say how zem compares with zip/unzip.
#
#   bash bench/bench_tool.sh [GAME_DIR] [LARGE_MIB]
#
# RUNS (default 3) sets the runs per command.
# GAME_DIR defaults to the installed pingus game data (installed when
# missing); LARGE_MIB (default 1024) is the size of the tree of large files.
# The generated trees are made once under out/bench-tool-data.  Builds the
# tool in out/bench-tool (Release).  Takes several minutes and a few GiB of
# disk.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

game="${1:-/usr/share/games/pingus/data}"
large_mib="${2:-1024}"
if [ ! -d "$game" ]; then zem_install_packages pingus-data; fi
zem_install_packages "${ZEM_NATIVE_PACKAGES[@]}" time

build="$ZEM_OUT/bench-tool"
cmake -S "$ZEM_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$ZEM_JOBS" --target zem_cli >/dev/null
zem="$build/tools/zem/zem"

# Generated trees: text-like files of 100 to 2,000 bytes in 100 folders, and
# a few large files of mixed text and noise.
data="$ZEM_OUT/bench-tool-data"
small="$data/small" large="$data/large-$large_mib"
if [ ! -d "$small" ]; then
    python3 - "$small" <<'PY'
import os, random, sys
random.seed(1)
words = [b'alpha', b'beta', b'gamma', b'delta', b'level', b'sprite', b'0', b'1', b'(', b')', b'\n']
for d in range(100):
    folder = f'{sys.argv[1]}/d{d:03}'
    os.makedirs(folder, exist_ok=True)
    for f in range(1000):
        n = random.randint(100, 2000)
        with open(f'{folder}/f{f:04}.txt', 'wb') as out:
            out.write(b' '.join(random.choice(words) for _ in range(n // 5)))
PY
fi
if [ ! -d "$large" ]; then
    mkdir -p "$large"
    for i in 1 2 3 4; do
        # Each a quarter: runs of text between runs of noise.
        for _ in $(seq $((large_mib / 4))); do
            head -c 524288 /dev/urandom
            (yes "line $i of the large file, which compresses well" || true) | head -c 524288
        done >"$large/part$i.bin"
    done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs a command RUNS times (`prepare` before each, untimed) and prints
# "SECONDS PEAK_KIB" of the fastest run and the largest peak.
runs="${RUNS:-3}"
measure() {
    local prepare="$1" command="$2" best="" peak=0 i t m
    for i in $(seq "$runs"); do
        eval "$prepare"
        /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$command" >/dev/null 2>&1
        read -r t m <"$work/time"
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
        [ "$m" -gt "$peak" ] && peak=$m
    done
    echo "$best $peak"
}

row() {  # label "seconds peak" [baseline "seconds peak"]
    local t m bt bm ratio=""
    read -r t m <<<"$2"
    if [ -n "${3:-}" ]; then
        read -r bt bm <<<"$3"
        ratio=$(awk -v a="$t" -v b="$bt" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
    fi
    printf '  %-24s %9.2f s %9.1f MiB %10s\n' "$1" "$t" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "${ratio:+${ratio}x}"
}

tree() {  # label dir entry
    local label="$1" dir="$2" entry="$3" files bytes
    files=$(find "$dir" -type f | wc -l)
    bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
    printf '\n%s: %s (%d files, %d bytes), %d cores\n' "$label" "$dir" "$files" "$bytes" "$(nproc)"
    printf '  %-24s %11s %13s %10s\n' command wall peak "vs zip"

    local zp zu zc zl
    zp=$(measure "rm -f '$work/a.zip'" "cd '$dir' && zip -q -r -6 '$work/a.zip' .")
    row "zip -r -6" "$zp"
    row "zem pack" "$(measure "rm -f '$work/a.zem'" "'$zem' pack '$dir' -o '$work/a.zem' -q")" "$zp"
    row "tar -cf" "$(measure "rm -f '$work/a.tar'" "tar -cf '$work/a.tar' -C '$dir' .")" "$zp"
    printf '  sizes: zem %d, zip %d, tar %d bytes\n' "$(stat -c %s "$work/a.zem")" \
        "$(stat -c %s "$work/a.zip")" "$(stat -c %s "$work/a.tar")"

    zu=$(measure "rm -rf '$work/y'; mkdir '$work/y'" "unzip -q '$work/a.zip' -d '$work/y'")
    row "unzip" "$zu"
    row "zem extract" "$(measure "rm -rf '$work/x'; mkdir '$work/x'" "'$zem' extract '$work/a.zem' -C '$work/x' -q")" "$zu"
    row "tar -xf" "$(measure "rm -rf '$work/z'; mkdir '$work/z'" "tar -xf '$work/a.tar' -C '$work/z'")" "$zu"
    diff -r "$dir" "$work/x" >/dev/null || echo "  zem extract did NOT reproduce the tree"

    zc=$(measure : "unzip -p '$work/a.zip' '$entry'")
    row "unzip -p (one entry)" "$zc"
    row "zem cat (one entry)" "$(measure : "'$zem' cat '$work/a.zem' '$entry'")" "$zc"
    row "tar -xOf (one entry)" "$(measure : "tar -xOf '$work/a.tar' './$entry'")" "$zc"

    zl=$(measure : "unzip -l '$work/a.zip'")
    row "unzip -l" "$zl"
    row "zem list" "$(measure : "'$zem' list '$work/a.zem'")" "$zl"
    row "zem list --json" "$(measure : "'$zem' list --json '$work/a.zem'")" "$zl"
    row "tar -tf" "$(measure : "tar -tf '$work/a.tar'")" "$zl"
    rm -rf "$work"/*
}

echo "Ratios: the zip/unzip time over zem's (above 1: zem is faster)."
tree "Game data" "$game" "$(cd "$game" && find . -type f | sort | sed -n '1p' | cut -c3-)"
tree "100,000 small files" "$small" "d050/f0500.txt"
tree "Large files" "$large" "part2.bin"
