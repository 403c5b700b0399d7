#!/usr/bin/env bash
# Compares, byte for byte, the archives that two builds of the zem tool write
# for the same inputs: run it before and after a change to the writer that
# must not change its output.
#
#   scripts/compare_outputs.sh REF_ZEM NEW_ZEM [WORK_DIR]
#
# REF_ZEM is the tool built before the change (keep a copy of it), NEW_ZEM
# the one built after.  Both pack the same generated tree (text, noise,
# compressible and empty files, a file of several blocks, 16-bit waves made
# here plus /usr/share/sounds/alsa/*.wav when present) with each of:
#   default, --best --encipher --keys 0x1234,0x5678, --store, --sign KEY
#   (one key pair made by REF_ZEM), --split 1M (every part), --audio lossy,
#   --update of a changed copy of the tree, --patch-of the first archive
# and, when /usr/share/games/pingus/data is present, that tree by default
# and with --best --encipher.  Every file a case writes is compared with
# cmp; a line per case says "same" or "DIFFERENT", and the exit status is 1
# when any case differs or fails.  WORK_DIR (default: a new temporary
# folder, removed at the end) holds the trees and archives.
set -uo pipefail

if [ $# -lt 2 ]; then
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
ref=$(realpath "$1")
new=$(realpath "$2")
if [ $# -ge 3 ]; then
    work=$3
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
work=$(realpath "$work")
jobs=(-j 2)

# ------------------------------------------------------------- the tree --
make_tree() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir/text" "$dir/data" "$dir/sound" "$dir/empty_dir_sibling"
    python3 - "$dir" <<'EOF'
import math, os, random, struct, sys, wave
root = sys.argv[1]
rng = random.Random(1234)
def put(name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
words = [b"archive", b"block", b"entry", b"table", b"cipher", b"name", b"part"]
put("text/words.txt", b" ".join(rng.choice(words) for _ in range(60000)))
put("text/lines.txt", b"".join(b"line %d of the file\n" % i for i in range(20000)))
put("data/noise.bin", bytes(rng.getrandbits(8) for _ in range(300000)))
put("data/large.bin", b"".join(bytes([i % 251]) * 97 + bytes(rng.getrandbits(8) for _ in range(30)) for i in range(6000)))
put("data/empty.bin", b"")
put("data/riff_not_wave.bin", b"RIFF\x10\x00\x00\x00AVI LIST" + bytes(range(200)))
for i in range(50):
    put("many/f%03d.txt" % i, b"small file %d " % i * (i + 1))
def tone(name, frames, channels, rate, step):
    with wave.open(os.path.join(root, name), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        samples = []
        for i in range(frames):
            for c in range(channels):
                samples.append(int(9000 * math.sin(i * step * (c + 1)) + rng.randint(-40, 40)))
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
tone("sound/mono.wav", 40000, 1, 22050, 0.03)
tone("sound/stereo.wav", 90000, 2, 44100, 0.011)
EOF
    if [ -d /usr/share/sounds/alsa ]; then
        mkdir -p "$dir/sound/alsa"
        cp /usr/share/sounds/alsa/*.wav "$dir/sound/alsa/" 2>/dev/null
    fi
    # Times are part of the entries: the same for every run of this script.
    find "$dir" -exec touch -h -d '2024-05-06 07:08:09 UTC' {} +
}

src=$work/tree
changed=$work/tree_changed
rm -rf "$changed" "$work/out" "$work/k.key" "$work/k.pub" "$work/base.zem"
make_tree "$src"
cp -a "$src" "$changed"
printf 'changed text\n' >>"$changed/text/lines.txt"
rm "$changed/many/f007.txt"
printf 'a new file\n' >"$changed/many/new.txt"
touch -h -d '2024-06-01 00:00:00 UTC' "$changed/text/lines.txt" "$changed/many/new.txt"

"$ref" keygen -o "$work/k" >/dev/null || {
    echo "keygen failed"
    exit 1
}
# The base of --update and --patch-of, made once so that both tools read
# the same archive.
"$ref" pack "$src" -o "$work/base.zem" -q "${jobs[@]}" || {
    echo "packing the base failed"
    exit 1
}

# ------------------------------------------------------------ the cases --
status=0
# run_case NAME TREE ARGS...: packs TREE to NAME.zem with each tool in its
# own folder, then compares every file the two folders hold.
run_case() {
    local name=$1 tree=$2
    shift 2
    local tool side out
    for side in ref new; do
        tool=$ref
        [ $side = new ] && tool=$new
        out=$work/out/$name/$side
        rm -rf "$out"
        mkdir -p "$out"
        if ! "$tool" pack "$tree" -o "$out/a.zem" -q "${jobs[@]}" "$@" >"$out.log" 2>&1; then
            echo "FAILED     $name ($side): $(head -c 300 "$out.log")"
            status=1
            return
        fi
    done
    local refDir=$work/out/$name/ref newDir=$work/out/$name/new
    if [ "$(cd "$refDir" && ls)" != "$(cd "$newDir" && ls)" ]; then
        echo "DIFFERENT  $name: the files written differ: $(cd "$refDir" && ls | tr '\n' ' ')/ $(cd "$newDir" && ls | tr '\n' ' ')"
        status=1
        return
    fi
    local f files=0 bytes=0
    for f in $(cd "$refDir" && ls); do
        if ! cmp -s "$refDir/$f" "$newDir/$f"; then
            echo "DIFFERENT  $name: $f ($(cmp "$refDir/$f" "$newDir/$f" 2>&1 | head -1))"
            status=1
            return
        fi
        files=$((files + 1))
        bytes=$((bytes + $(stat -c %s "$refDir/$f")))
    done
    echo "same       $name ($files file(s), $bytes bytes)"
}

run_case default "$src"
run_case best-encipher "$src" --best --encipher --keys 0x1234,0x5678
run_case store "$src" --store
run_case sign "$src" --sign "$work/k.key"
run_case split-1M "$src" --split 1M
run_case audio-lossy "$src" --audio lossy
run_case update "$changed" --update "$work/base.zem"
run_case update-best-encipher "$changed" --update "$work/base.zem" --best --encipher --keys 0x1234,0x5678
run_case patch-of "$changed" --patch-of "$work/base.zem"
real=/usr/share/games/pingus/data
if [ -d "$real" ]; then
    run_case real-tree "$real"
    run_case real-tree-best-encipher "$real" --best --encipher --keys 0x1234,0x5678
    run_case real-tree-split-4M "$real" --split 4M
fi
exit $status
