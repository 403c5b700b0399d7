#!/usr/bin/env bash
# The main job: builds zem (Release) and runs it on the built-in sample data.
#
#   bash scripts/main.sh
#
# Installs the Debian packages it needs when they are missing, builds in
# out/release, and runs each job step below in order; the first failing step
# ends the run with a non-zero status.  The sample tree is kept in
# out/sample-data for the steps that follow the first.
#
# To add a step: write a function job_<name> and add <name> to JOB_STEPS.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZEM_ROOT"

BUILD="$ZEM_OUT/release"
SAMPLE_DATA="$ZEM_OUT/sample-data"

JOB_STEPS=(build sample-read pack list verify extract)

job_build() {
    zem_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF -DZEM_BUILD_TOOLS=ON
}

# Writes the sample tree of text, binary and WAV files and reads every file
# back through zemOpen/zemRead/zemSeek, checking each byte.
job_sample_read() {
    rm -rf "$SAMPLE_DATA"
    "$BUILD/tools/sample/zem_sample" --out "$SAMPLE_DATA"
}

# ------------------------------------------------------- the zem tool --
ZEM="$BUILD/tools/zem/zem"
ARCHIVES="$ZEM_OUT/sample-archives"
EXTRACTED="$ZEM_OUT/sample-extracted"
KEYS=0x5EED1234,0xC0FFEE

# Packs the sample tree three ways: the defaults, enciphered payloads under
# key words, and lossy audio; then packs it again on one job and checks that
# the archive is the same byte for byte.
job_pack() {
    rm -rf "$ARCHIVES"
    mkdir -p "$ARCHIVES"
    "$ZEM" pack "$SAMPLE_DATA" -o "$ARCHIVES/sample.zem"
    "$ZEM" pack "$SAMPLE_DATA" -o "$ARCHIVES/enciphered.zem" --encipher --keys "$KEYS"
    "$ZEM" pack "$SAMPLE_DATA" -o "$ARCHIVES/lossy.zem" --audio lossy
    "$ZEM" pack "$SAMPLE_DATA" -o "$ARCHIVES/again.zem" --jobs 1 --quiet
    cmp "$ARCHIVES/sample.zem" "$ARCHIVES/again.zem"
    zem_log "reproducible: a second pack on one job gives the same bytes"
    rm "$ARCHIVES/again.zem"
}

job_list() {
    "$ZEM" list "$ARCHIVES/sample.zem"
    "$ZEM" info "$ARCHIVES/sample.zem"
    "$ZEM" info "$ARCHIVES/enciphered.zem" --keys "$KEYS"
    "$ZEM" info "$ARCHIVES/lossy.zem"
}

# Reads every entry through the library and compares it with the sample
# tree: byte for byte, lossy audio by its signal-to-noise ratio.
job_verify() {
    "$ZEM" verify "$ARCHIVES/sample.zem" --against "$SAMPLE_DATA"
    "$ZEM" verify "$ARCHIVES/enciphered.zem" --keys "$KEYS" --against "$SAMPLE_DATA"
    "$ZEM" verify "$ARCHIVES/lossy.zem" --against "$SAMPLE_DATA"
}

# Extracts each archive and compares the result with the sample tree (the
# lossy archive's wave files are checked by verify, not here).
job_extract() {
    rm -rf "$EXTRACTED"
    "$ZEM" extract "$ARCHIVES/sample.zem" -C "$EXTRACTED/sample"
    diff -r "$SAMPLE_DATA" "$EXTRACTED/sample"
    "$ZEM" extract "$ARCHIVES/enciphered.zem" --keys "$KEYS" -C "$EXTRACTED/enciphered"
    diff -r "$SAMPLE_DATA" "$EXTRACTED/enciphered"
    "$ZEM" extract "$ARCHIVES/lossy.zem" -C "$EXTRACTED/lossy"
    diff -r -x '*.wav' "$SAMPLE_DATA" "$EXTRACTED/lossy"
    zem_log "extracted trees match the sample tree"
    local name
    for name in sample enciphered lossy; do
        printf '  %-15s %10s bytes\n' "$name.zem" "$(wc -c <"$ARCHIVES/$name.zem")"
    done
    printf '  %-15s %10s bytes\n' "sample tree" \
        "$(find "$SAMPLE_DATA" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
}

main() {
    zem_header "packages"
    zem_install_packages "${ZEM_NATIVE_PACKAGES[@]}"
    zem_begin_run
    local step
    for step in "${JOB_STEPS[@]}"; do
        zem_stage "$step" "job_${step//-/_}"
    done
    zem_summary
}

main "$@"
