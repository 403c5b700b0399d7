# Shared by scripts/main.sh and scripts/test.sh: package installation, stage
# bookkeeping and the build settings both use.  Source it; it runs nothing.
#
# Everything is meant for a fresh Debian 12 machine on which the script runs
# as root with only the Debian mirror reachable: whatever is missing is
# installed with apt-get, and everything built lands under out/.

ZEM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZEM_OUT="${ZEM_OUT:-$ZEM_ROOT/out}"
ZEM_JOBS="${ZEM_JOBS:-2}"

# What a native build of the library, the tools and the main job needs.
ZEM_NATIVE_PACKAGES=(
    cmake ninja-build g++ pkg-config
    zlib1g-dev liblz4-dev libphysfs-dev libcli11-dev nlohmann-json3-dev
    libxxhash-dev libsodium-dev
    libfuse3-dev fuse3 # zem mount
    zip unzip
)

# What the whole test run adds: GoogleTest (the packaged library for native
# builds, its sources for the cross build), Google Benchmark, clang with its
# sanitizer and fuzzer runtimes, the Windows cross compiler and wine, and real
# data for the tests: recorded 16-bit wave files (alsa-utils) and a game's
# data tree (pingus-data).
ZEM_TEST_PACKAGES=(
    "${ZEM_NATIVE_PACKAGES[@]}"
    libgtest-dev googletest libbenchmark-dev
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    wine64 wine
    alsa-utils pingus-data
    python3-pytest # the Python package's tests (python/tests)
    time
    emscripten chromium # the web module and its viewer page, tested in the browser
)

zem_log() { printf '%s\n' "$*"; }
zem_die() {
    printf 'error: %s\n' "$*" >&2
    exit 1
}

zem_package_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# Installs the named Debian packages that are not installed yet.  The package
# lists are refreshed only when something is missing, so a machine that has
# everything touches no network at all.
zem_install_packages() {
    local missing=() package
    for package in "$@"; do
        zem_package_installed "$package" || missing+=("$package")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        zem_log "All ${#} required packages are installed."
        return 0
    fi
    zem_log "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || zem_die "not root and no sudo: install ${missing[*]}"
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q </dev/null || zem_die "apt-get update failed"
    "${sudo[@]}" apt-get install -y -q "${missing[@]}" </dev/null ||
        zem_die "apt-get install failed for: ${missing[*]}"
}

# ----------------------------------------------------------------- stages --
# A stage is a shell function run by zem_stage, which prints a header, times
# it and records the outcome.  The first failing stage ends the run (with the
# summary printed), so the exit status is that of the first failure.

ZEM_STAGE_NAMES=()
ZEM_STAGE_RESULTS=()
ZEM_STAGE_SECONDS=()
ZEM_WARNINGS_FILE="$ZEM_OUT/warnings.txt"

# Starts the bookkeeping of one run: out/ exists and no warnings are kept
# from an earlier run.
zem_begin_run() {
    mkdir -p "$ZEM_OUT"
    : >"$ZEM_WARNINGS_FILE"
}

# Says that something could not be checked on this machine, and why: a stage
# that cannot run a tool it needs falls back to what it can still check and
# calls this, never passing silently over nothing.  Printed at once and
# listed again, by stage, under the summary.  Stages run in subshells, so
# the lines are kept in a file.
zem_warn() {
    printf 'WARNING: %s\n' "$*" >&2
    printf '%s\t%s\n' "${ZEM_CURRENT_STAGE:--}" "$*" >>"$ZEM_WARNINGS_FILE"
}

zem_header() {
    printf '\n'
    printf '==================================================================\n'
    printf '== %s\n' "$*"
    printf '==================================================================\n'
}

zem_stage() {
    local name="$1"
    shift
    zem_header "stage: $name"
    local started=$SECONDS status
    export ZEM_CURRENT_STAGE="$name"
    # Run in a subshell with errexit so that any failing command inside the
    # stage fails the stage.  The subshell must not be the left side of || or
    # an if: bash ignores errexit inside such a context.
    set +e
    (
        set -euo pipefail
        "$@"
    )
    status=$?
    set -e
    local took=$((SECONDS - started))
    ZEM_STAGE_NAMES+=("$name")
    ZEM_STAGE_SECONDS+=("$took")
    if [ $status -eq 0 ]; then
        ZEM_STAGE_RESULTS+=("ok")
        zem_log "-- stage $name passed in ${took}s"
    else
        ZEM_STAGE_RESULTS+=("FAILED (exit $status)")
        zem_log "-- stage $name FAILED (exit $status) after ${took}s"
        zem_summary
        exit "$status"
    fi
}

# Records a stage that had nothing to do, so the summary says why.
zem_stage_skipped() {
    ZEM_STAGE_NAMES+=("$1")
    ZEM_STAGE_SECONDS+=(0)
    ZEM_STAGE_RESULTS+=("skipped: $2")
    zem_header "stage: $1"
    zem_log "-- skipped: $2"
}

zem_summary() {
    zem_header "summary"
    local i total=0
    for i in "${!ZEM_STAGE_NAMES[@]}"; do
        printf '  %-18s %6ss  %s\n' "${ZEM_STAGE_NAMES[$i]}" "${ZEM_STAGE_SECONDS[$i]}" \
            "${ZEM_STAGE_RESULTS[$i]}"
        total=$((total + ZEM_STAGE_SECONDS[i]))
    done
    printf '  %-18s %6ss\n' "total" "$total"
    if [ -s "$ZEM_WARNINGS_FILE" ]; then
        local stage text
        printf '  warnings (what this machine could not check):\n'
        while IFS=$'\t' read -r stage text; do
            printf '    %-16s WARNING: %s\n' "$stage" "$text"
        done <"$ZEM_WARNINGS_FILE"
    fi
    # A script may close the summary with lines of its own.
    if declare -F zem_summary_tail >/dev/null; then zem_summary_tail; fi
}

# ------------------------------------------------------------------ build --

# Configures (if needed) and builds one build directory with Ninja.
#   zem_build DIR [cmake configure arguments...]
zem_build() {
    local dir="$1"
    shift
    cmake -S "$ZEM_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$ZEM_JOBS"
}
