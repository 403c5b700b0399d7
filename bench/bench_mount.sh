#!/usr/bin/env bash
# zem mount against the same files on disk: reading every file of a real
# game's data tree (page cache warm) through the mount and from an
# extraction, and listing the tree of a 100,000-entry archive over the mount.
# Whole-command wall times, best of RUNS (default 5) runs, with hyperfine
# when it is installed and a timed loop otherwise.
#
#   bash bench/bench_mount.sh [GAME_DIR]
#
# GAME_DIR defaults to the installed pingus game data.  The 100,000 small
# files are those of bench/bench_tool.sh (made under out/bench-tool-data when
# missing).  A generic archive-mounting tool over a zip -6 of the game data
# is measured only when one is installed (Debian's fuse-zip); this script
# installs nothing of the kind.  Builds the tool in out/bench-tool (Release).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

game="${1:-/usr/share/games/pingus/data}"
runs="${RUNS:-5}"
[ -d "$game" ] || zem_die "no game data at $game (install pingus-data)"
[ -w /dev/fuse ] || zem_die "/dev/fuse cannot be used here: nothing to measure"

build="$ZEM_OUT/bench-tool"
cmake -S "$ZEM_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$ZEM_JOBS" --target zem_cli >/dev/null
zem="$build/tools/zem/zem"

small="$ZEM_OUT/bench-tool-data/small"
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

work="$(mktemp -d)"
mounted=()
cleanup() {
    local m
    for m in "${mounted[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Prints the best wall time in seconds of `command` over RUNS runs, each
# after `prepare` (untimed).
best_of() {
    local prepare="$1" command="$2"
    if command -v hyperfine >/dev/null; then
        hyperfine -N --runs "$runs" --prepare "$prepare" "$command" --export-json "$work/h.json" \
            >/dev/null 2>&1 || hyperfine --runs "$runs" --prepare "$prepare" "$command" \
            --export-json "$work/h.json" >/dev/null
        python3 -c 'import json,sys; print("%.3f" % min(json.load(open(sys.argv[1]))["results"][0]["times"]))' \
            "$work/h.json"
        return
    fi
    local best="" i start end t
    for i in $(seq "$runs"); do
        bash -c "$prepare"
        start=$(date +%s.%N)
        bash -c "$command" >/dev/null
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    echo "$best"
}

mount_at() {  # archive folder
    mkdir -p "$2"
    "$zem" mount "$1" "$2"
    mounted+=("$2")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }'; }

# Every file's bytes, read by cat, in one process per 500 files.
read_all='find . -type f -print0 | xargs -0 -n 500 cat'

echo "zem mount, $(nproc) cores, $(uname -r); best of $runs runs"
"$zem" pack "$game" -o "$work/game.zem" -q
"$zem" extract "$work/game.zem" -C "$work/extracted" -q
files=$(find "$game" -type f | wc -l)
bytes=$(du -sb "$game" | cut -f1)
printf '\nGame data: %s (%d files, %d bytes)\n' "$game" "$files" "$bytes"
(cd "$work/extracted" && eval "$read_all" >/dev/null)
disk=$(best_of : "cd '$work/extracted' && $read_all")
mount_at "$work/game.zem" "$work/mnt"
(cd "$work/mnt" && eval "$read_all" >/dev/null)
warm=$(best_of : "cd '$work/mnt' && $read_all")
# A fresh mount each run: every byte decoded (and checked) by zem.
fresh=$(best_of "fusermount3 -u '$work/mnt'; '$zem' mount '$work/game.zem' '$work/mnt'" \
    "cd '$work/mnt' && $read_all")
printf '  %-44s %8s s\n' "read every file, extracted (cache warm)" "$disk"
printf '  %-44s %8s s  %sx the extracted speed\n' "read every file, mounted (cache warm)" "$warm" \
    "$(ratio "$warm" "$disk")"
printf '  %-44s %8s s  %sx the extracted speed\n' "read every file, fresh mount (all decoded)" \
    "$fresh" "$(ratio "$fresh" "$disk")"
if command -v fuse-zip >/dev/null; then
    (cd "$game" && zip -q -r -6 "$work/game.zip" .)
    mkdir -p "$work/zipmnt"
    fuse-zip -r "$work/game.zip" "$work/zipmnt"
    mounted+=("$work/zipmnt")
    (cd "$work/zipmnt" && eval "$read_all" >/dev/null)
    zip=$(best_of : "cd '$work/zipmnt' && $read_all")
    printf '  %-44s %8s s  zem mount %sx its speed\n' "read every file, fuse-zip (cache warm)" \
        "$zip" "$(ratio "$warm" "$zip")"
else
    printf '  %-44s %8s\n' "read every file, fuse-zip over zip -6" "not measured (fuse-zip is not installed)"
fi

printf '\n100,000 small files: %s\n' "$small"
"$zem" pack "$small" -o "$work/small.zem" -q
start=$(date +%s.%N)
mount_at "$work/small.zem" "$work/smallmnt"
end=$(date +%s.%N)
printf '  %-44s %8.3f s\n' "zem mount (until served)" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
fresh=$(best_of "fusermount3 -u '$work/smallmnt'; '$zem' mount '$work/small.zem' '$work/smallmnt'" \
    "find '$work/smallmnt' | wc -l")
warm=$(best_of : "find '$work/smallmnt' | wc -l")
printf '  %-44s %8s s  (%d names)\n' "find MOUNTPOINT | wc -l, fresh mount" "$fresh" \
    "$(find "$work/smallmnt" | wc -l)"
printf '  %-44s %8s s\n' "find MOUNTPOINT | wc -l, again" "$warm"
printf '  %-44s %8s s\n' "find on the extracted files" \
    "$(best_of : "find '$small' | wc -l")"
