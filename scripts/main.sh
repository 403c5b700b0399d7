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

JOB_STEPS=(build sample-read)

job_build() {
    zem_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF -DZEM_BUILD_TOOLS=ON
}

# Writes the sample tree of text, binary and WAV files and reads every file
# back through zemOpen/zemRead/zemSeek, checking each byte.
job_sample_read() {
    rm -rf "$SAMPLE_DATA"
    "$BUILD/tools/sample/zem_sample" --out "$SAMPLE_DATA"
}

main() {
    zem_header "packages"
    zem_install_packages "${ZEM_NATIVE_PACKAGES[@]}"
    mkdir -p "$ZEM_OUT"
    local step
    for step in "${JOB_STEPS[@]}"; do
        zem_stage "$step" "job_${step//-/_}"
    done
    zem_summary
}

main "$@"
