#!/usr/bin/env bash
# zem pack --update against a full pack, on real game data: after changing
# 1% of the files (default options and --best), and with nothing changed,
# where the baseline is reading the tree once (cat of every file, which
# leaves out the hashing: a stricter baseline than "read and hash").  Each
# figure is the best of RUNS runs (default 5), all in one run of this
# script; every update is checked to equal the full pack byte for byte.
#
#   bash bench/bench_update.sh [GAME_DIR]
#
# GAME_DIR defaults to the installed pingus game data (installed when
# missing).  Builds the tool in out/bench-tool (Release), unless ZEM_TOOL
# names a zem program to measure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

game="${1:-/usr/share/games/pingus/data}"
if [ ! -d "$game" ]; then zem_install_packages pingus-data; fi

zem="${ZEM_TOOL:-}"
if [ -z "$zem" ]; then
    build="$ZEM_OUT/bench-tool"
    cmake -S "$ZEM_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$ZEM_JOBS" --target zem_cli >/dev/null
    zem="$build/tools/zem/zem"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$game" "$work/tree"
tree="$work/tree"
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

runs="${RUNS:-5}"
# "WALL CPU": the best wall time and the best CPU time (user + system, the
# command's children included) of `runs` runs, `prepare` (untimed) before
# each.  On a machine shared with builds the CPU time is the steadier figure.
measure() {
    local prepare="$1" command="$2" wall="" cpu="" i e u s c
    for i in $(seq "$runs"); do
        eval "$prepare"
        /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c "$command" >/dev/null 2>&1
        read -r e u s <"$work/time"
        c=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
        if [ -z "$wall" ] || awk -v t="$e" -v b="$wall" 'BEGIN { exit !(t < b) }'; then wall=$e; fi
        if [ -z "$cpu" ] || awk -v t="$c" -v b="$cpu" 'BEGIN { exit !(t < b) }'; then cpu=$c; fi
    done
    echo "$wall $cpu"
}
row() {  # label "wall cpu" [baseline "wall cpu"]
    local w c bw bc pw="" pc=""
    read -r w c <<<"$2"
    if [ -n "${3:-}" ]; then
        read -r bw bc <<<"$3"
        pw=$(awk -v a="$w" -v b="$bw" 'BEGIN { printf "%.1f%%", 100 * a / b }')
        pc=$(awk -v a="$c" -v b="$bc" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "-" }')
    fi
    printf '  %-42s %7.2f s %8s %7.2f s %8s\n' "$1" "$w" "$pw" "$c" "$pc"
}

# 1% of the files (every 100th by name), each with its last byte changed
# (an empty one gets a byte).
change_one_percent() {
    find "$tree" -type f | sort | awk 'NR % 100 == 0' | while read -r f; do
        python3 - "$f" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
if b:
    b[-1] ^= 0x5A
else:
    b = bytearray(b'z')
open(p, 'wb').write(b)
PY
    done
}

printf '%s: %d files, %d bytes; %d cores, load average %s\n' "$game" "$files" "$bytes" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-42s %9s %8s %9s %8s\n' command wall ratio cpu ratio
for options in "" "--best"; do
    label="${options:-default}"
    "$zem" pack "$tree" -o "$work/old.zem" -q $options
    full=$(measure "rm -f '$work/full.zem'" "'$zem' pack '$tree' -o '$work/full.zem' -q $options")
    change_one_percent
    "$zem" pack "$tree" -o "$work/full.zem" -q $options
    update=$(measure "cp '$work/old.zem' '$work/new.zem'" \
        "'$zem' pack '$tree' -o '$work/new.zem' -q $options --update '$work/new.zem'")
    cmp -s "$work/full.zem" "$work/new.zem" || echo "  the update differs from the full pack!"
    row "full pack ($label)" "$full"
    row "--update, 1% of files changed ($label)" "$update" "$full"
    "$zem" pack "$tree" -o "$work/new.zem" $options --update "$work/old.zem" | sed 's/^/    /'
    rm -rf "$tree"
    cp -r "$game" "$tree"
done

"$zem" pack "$tree" -o "$work/old.zem" -q
read_once=$(measure : "find '$tree' -type f -print0 | xargs -0 cat >/dev/null")
same=$(measure : "'$zem' pack '$tree' -o '$work/old.zem' -q --update '$work/old.zem'")
"$zem" pack "$tree" -o "$work/full.zem" -q
cmp -s "$work/full.zem" "$work/old.zem" || echo "  the update differs from the full pack!"
row "read every file once (cat)" "$read_once"
row "--update, nothing changed" "$same" "$read_once"
