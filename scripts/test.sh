#!/usr/bin/env bash
# Builds zem and runs every test:
#   native           RelWithDebInfo build (with tools and benchmarks), ctest
#   install-consumer installs the library and builds tests/install_consumer
#   asan             AddressSanitizer + UndefinedBehaviorSanitizer build, ctest
#   tsan             ThreadSanitizer build, the Threaded tests
#   windows          mingw-w64 cross build (zem.dll, zem_tests.exe), its
#                    export table checked, the suite run under wine
#   fuzz             every fuzz target for a short while over its corpus
#
#   bash scripts/test.sh            all stages, in that order
#   bash scripts/test.sh asan tsan  only the named stages
#
# Installs the Debian packages it needs when they are missing.  Build
# directories are out/<stage>.  Stops at the first failing stage; the exit
# status is non-zero then.  ZEM_FUZZ_SECONDS (default 60) is each fuzz
# target's running time.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZEM_ROOT"

ALL_STAGES=(native install-consumer asan tsan windows fuzz)
COUNTS_FILE="$ZEM_OUT/test-counts.txt"

# Runs ctest over a build directory and keeps its pass/fail counts for the
# closing line.  ctest's own summary lines end its output unchanged.
run_ctest() {
    local dir="$1"
    shift
    local log="$dir/ctest-output.txt" status=0
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$ZEM_JOBS" "$@" 2>&1 |
        tee "$log" || status=$?
    local line
    line="$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        echo "$(basename "$dir") $((BASH_REMATCH[2] - BASH_REMATCH[1])) ${BASH_REMATCH[1]}" \
            >>"$COUNTS_FILE"
    fi
    return $status
}

stage_native() {
    zem_build "$ZEM_OUT/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_BUILD_BENCH=ON
    run_ctest "$ZEM_OUT/native"
}

# Installs the native build to out/install and builds the consumer project in
# tests/install_consumer against it with find_package(zem); the consumer
# registers its own checks with add_test, which run here.
stage_install_consumer() {
    local prefix="$ZEM_OUT/install" dir="$ZEM_OUT/install-consumer"
    rm -rf "$prefix"
    cmake --install "$ZEM_OUT/native" --prefix "$prefix"
    cmake -S "$ZEM_ROOT/tests/install_consumer" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$dir" -j "$ZEM_JOBS"
    run_ctest "$dir"
}

stage_asan() {
    local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined"
    flags+=" -fno-sanitize-recover=all"
    zem_build "$ZEM_OUT/asan" -DCMAKE_BUILD_TYPE=Debug -DZEM_BUILD_TOOLS=ON \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
    ASAN_OPTIONS+=":check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    run_ctest "$ZEM_OUT/asan"
}

stage_tsan() {
    local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
    zem_build "$ZEM_OUT/tsan" -DCMAKE_BUILD_TYPE=Debug -DZEM_BUILD_TOOLS=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    run_ctest "$ZEM_OUT/tsan" -R Threaded
}

# The wine loader: the `wine` wrapper when installed, else wine64 itself,
# which Debian keeps off the PATH.
find_wine() {
    local candidate
    for candidate in "$(command -v wine || true)" "$(command -v wine64 || true)" \
        /usr/lib/wine/wine64; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# The DLL exports the zem* functions and nothing else, and needs no MinGW
# runtime DLL beside it.
check_dll_exports() {
    local dll="$1" dump exports bad
    dump="$(x86_64-w64-mingw32-objdump -p "$dll")"
    exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')"
    echo "zem.dll exports:" $exports
    [ -n "$exports" ] || zem_die "zem.dll exports nothing"
    bad="$(grep -v -E '^zem[A-Z][A-Za-z0-9]*$' <<<"$exports" || true)"
    [ -z "$bad" ] || zem_die "zem.dll exports names outside the API: $bad"
    bad="$(grep -i -E 'DLL Name: *lib(stdc\+\+|gcc_s|winpthread)' <<<"$dump" || true)"
    [ -z "$bad" ] || zem_die "zem.dll depends on MinGW runtime DLLs: $bad"
}

stage_windows() {
    local wine dir="$ZEM_OUT/windows"
    wine="$(find_wine)" || zem_die "no wine loader found (install wine64)"
    zem_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$ZEM_ROOT/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_WINE="$wine"
    check_dll_exports "$dir/zem.dll"

    # A prefix of our own, created once; no Mono or Gecko install prompts.
    export WINEPREFIX="$ZEM_OUT/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEARCH=win64
    local wineserver
    wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver64)"
    # Expanded now: the trap runs after this function's locals are gone.
    # shellcheck disable=SC2064
    trap "'$wineserver' -k >/dev/null 2>&1 || true" EXIT
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Creating the wine prefix $WINEPREFIX"
        "$wine" wineboot --init </dev/null
        "$wineserver" -w
    fi
    run_ctest "$dir"
}

stage_fuzz() {
    local dir="$ZEM_OUT/fuzz" seconds="${ZEM_FUZZ_SECONDS:-60}"
    local flags="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=all"
    zem_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DZEM_BUILD_FUZZ=ON -DZEM_BUILD_TESTS=OFF -DZEM_BUILD_TOOLS=OFF \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
    local source name binary work seeds log
    for source in fuzz/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        binary="$dir/fuzz/$name"
        # New inputs go to a scratch corpus; the checked-in seeds are only read.
        work="$dir/corpus/$name"
        seeds="$ZEM_ROOT/fuzz/corpus/$name"
        log="$dir/$name.log"
        mkdir -p "$work" "$dir/artifacts"
        echo "fuzzing $name for ${seconds}s"
        local corpora=("$work")
        [ -d "$seeds" ] && corpora+=("$seeds")
        if ! "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
            -artifact_prefix="$dir/artifacts/$name-" "${corpora[@]}" >"$log" 2>&1; then
            tail -n 60 "$log"
            zem_die "$name found a failure; the input is in $dir/artifacts/"
        fi
        grep -E '^Done [0-9]+ runs' "$log" || tail -n 3 "$log"
    done
}

# Closes the summary with one line over every ctest run of this invocation.
zem_summary_tail() {
    local passed=0 failed=0 name p f
    [ -s "$COUNTS_FILE" ] || return 0
    while read -r name p f; do
        passed=$((passed + p))
        failed=$((failed + f))
    done <"$COUNTS_FILE"
    echo "ctest: $passed passed, $failed failed"
}

main() {
    local stages=("$@")
    [ ${#stages[@]} -gt 0 ] || stages=("${ALL_STAGES[@]}")
    local stage
    for stage in "${stages[@]}"; do
        [[ " ${ALL_STAGES[*]} " == *" $stage "* ]] || zem_die "unknown stage '$stage'"
    done

    zem_header "packages"
    zem_install_packages "${ZEM_TEST_PACKAGES[@]}"
    mkdir -p "$ZEM_OUT"
    : >"$COUNTS_FILE"

    for stage in "${stages[@]}"; do
        case "$stage" in
        install-consumer)
            if [ ! -d tests/install_consumer ]; then
                zem_stage_skipped "$stage" "no tests/install_consumer"
                continue
            fi
            [ -d "$ZEM_OUT/native" ] || zem_die "install-consumer needs the native stage first"
            ;;
        fuzz)
            if ! compgen -G "fuzz/fuzz_*.cpp" >/dev/null; then
                zem_stage_skipped "$stage" "no fuzz targets"
                continue
            fi
            ;;
        esac
        zem_stage "$stage" "stage_${stage//-/_}"
    done

    zem_summary
}

main "$@"
