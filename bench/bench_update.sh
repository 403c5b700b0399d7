#!/usr/bin/env bash
# zem pack --update against a full pack, on real game data: after changing
# 1% of the files (default options and --best), and with nothing changed,
# where the baseline is reading and hashing the tree once: a small program
# (bench/support/read_and_hash.cpp) that reads every file in one process
# and hashes it with XXH3-128, the least an update must do to know what
# changed.  `cat` of every file is shown too, and the updates that trust
# size and time (--trust-times: only files whose size or time changed are
# read).  Each figure is the best of RUNS runs (default 5), all in one run
# of this script; every update is checked to equal the full pack byte for
# byte.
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
# The baseline program, built as the library is (-O2, XXH3 inline).
${CXX:-c++} -O2 -std=c++20 -o "$work/read_and_hash" "$ZEM_ROOT/bench/support/read_and_hash.cpp"
cp -r "$game" "$work/tree"
tree="$work/tree"
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

runs="${RUNS:-5}"
# "WALL CPU": the best wall time and the best CPU time (user + system, the
# command's children included, to the microsecond from getrusage) of `runs`
# runs, `prepare` (untimed) before each.  On a machine shared with builds
# the CPU time is the steadier figure.
measure() {
    python3 - "$runs" "$1" "$2" <<'PY'
import resource, subprocess, sys, time
runs, prepare, command = int(sys.argv[1]), sys.argv[2], sys.argv[3]
wall = cpu = None
for _ in range(runs):
    subprocess.run(['bash', '-c', prepare], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(['bash', '-c', command], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    c = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    wall = w if wall is None else min(wall, w)
    cpu = c if cpu is None else min(cpu, c)
print(f"{wall:.4f} {cpu:.4f}")
PY
}
row() {  # label "wall cpu" [baseline "wall cpu"]
    local w c bw bc pw="" pc=""
    read -r w c <<<"$2"
    if [ -n "${3:-}" ]; then
        read -r bw bc <<<"$3"
        pw=$(awk -v a="$w" -v b="$bw" 'BEGIN { printf "%.1f%%", 100 * a / b }')
        pc=$(awk -v a="$c" -v b="$bc" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "-" }')
    fi
    printf '  %-42s %8.3f s %8s %8.3f s %8s\n' "$1" "$w" "$pw" "$c" "$pc"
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
printf '  %-42s %10s %8s %10s %8s\n' command wall ratio cpu ratio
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
    if [ -z "$options" ]; then
        trusted=$(measure "cp '$work/old.zem' '$work/new.zem'" \
            "'$zem' pack '$tree' -o '$work/new.zem' -q --update '$work/new.zem' --trust-times")
        cmp -s "$work/full.zem" "$work/new.zem" || echo "  the update differs from the full pack!"
        row "  the same with --trust-times" "$trusted" "$full"
    fi
    "$zem" pack "$tree" -o "$work/new.zem" $options --update "$work/old.zem" | sed 's/^/    /'
    rm -rf "$tree"
    cp -r "$game" "$tree"
done

"$zem" pack "$tree" -o "$work/old.zem" -q
read_hash=$(measure : "'$work/read_and_hash' '$tree'")
read_once=$(measure : "find '$tree' -type f -print0 | xargs -0 cat >/dev/null")
same=$(measure : "'$zem' pack '$tree' -o '$work/old.zem' -q --update '$work/old.zem'")
same_trusted=$(measure : \
    "'$zem' pack '$tree' -o '$work/old.zem' -q --update '$work/old.zem' --trust-times")
"$zem" pack "$tree" -o "$work/full.zem" -q
cmp -s "$work/full.zem" "$work/old.zem" || echo "  the update differs from the full pack!"
row "read and hash every file once (XXH3)" "$read_hash"
row "read every file once (cat)" "$read_once"
row "--update, nothing changed" "$same" "$read_hash"
row "  the same with --trust-times" "$same_trusted" "$read_hash"
