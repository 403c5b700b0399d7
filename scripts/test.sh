#!/usr/bin/env bash
# Builds zem and runs every test:
#   native           RelWithDebInfo build (with tools and benchmarks), its
#                    dynamic symbols checked, ctest (the zem mount tests need
#                    a usable /dev/fuse: a WARNING says when they skipped)
#   install-consumer installs the library and builds tests/install_consumer
#                    against it, then builds tests/subproject_consumer, a C
#                    project that adds zem with add_subdirectory
#   asan             AddressSanitizer + UndefinedBehaviorSanitizer build, ctest
#   tsan             ThreadSanitizer build, the Threaded tests
#   windows          64-bit mingw-w64 cross build (zem.dll, zem_tests.exe),
#                    its export table and object layout checked, the suite
#                    run under wine
#   windows32        the same for 32-bit Windows (i686), run under wine32
#                    (Debian's i386 architecture is added when wine32 is
#                    missing)
#                    Where wine is missing or does not start (a kernel that
#                    cannot run 32-bit programs cannot start wine32), a
#                    Windows stage builds everything, makes the static checks
#                    and passes with a WARNING that says its tests did not run
#   web              the WebAssembly build (out/wasm) of the web module, its
#                    JavaScript API tested under node, and the archive viewer
#                    page tested in headless chromium (puppeteer-core from npm,
#                    in out/web-driver); where chromium does not start, the
#                    node tests still run and the stage warns
#   fuzz             every fuzz target for a short while over its corpus
#
#   bash scripts/test.sh            all stages, in that order
#   bash scripts/test.sh asan tsan  only the named stages
#
# Installs the Debian packages it needs when they are missing.  Build
# directories are out/<stage>.  Stops at the first failing stage; the exit
# status is non-zero then.  Whatever a stage could not check on this machine
# is listed under the summary as WARNING lines.  ZEM_FUZZ_SECONDS (default
# 60) is each fuzz target's running time.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZEM_ROOT"

ALL_STAGES=(native install-consumer asan tsan windows windows32 web fuzz)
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

# The names of the functions include/zem.h declares with ZEM_API, sorted,
# one a line: what the shared library must export, and all it may export.
zem_api_names() {
    local header="$ZEM_ROOT/include/zem.h" names declared
    names="$(sed -n 's/^ZEM_API[^(]*[^A-Za-z0-9_]\(zem[A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" |
        LC_ALL=C sort)"
    # Every declaration must have given its name: one split over lines would not.
    declared="$(grep -c '^ZEM_API' "$header")"
    [ "$(wc -l <<<"$names")" -eq "$declared" ] ||
        zem_die "zem.h: $declared ZEM_API declarations, but only these names were read: $names"
    echo "$names"
}

# Compares the names a library exports (one a line) with zem_api_names.
check_exports_are_api() {
    local what="$1" exports="$2" expected missing extra
    expected="$(zem_api_names)"
    exports="$(LC_ALL=C sort -u <<<"$exports")"
    echo "$what exports ($(wc -l <<<"$exports")):" $exports
    missing="$(LC_ALL=C comm -23 <(echo "$expected") <(echo "$exports"))"
    extra="$(LC_ALL=C comm -13 <(echo "$expected") <(echo "$exports"))"
    [ -z "$missing" ] || zem_die "$what does not export:" $missing
    [ -z "$extra" ] || zem_die "$what exports names that zem.h does not declare:" $extra
}

stage_native() {
    local dir="$ZEM_OUT/native"
    zem_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_BUILD_BENCH=ON
    check_exports_are_api libzem.so "$(nm -D --defined-only "$dir/libzem.so" | awk '{print $NF}')"
    run_ctest "$dir"
    warn_if_mount_tests_skipped "$dir"
}

# The zem mount tests skip where FUSE cannot be used (no usable /dev/fuse,
# no fusermount3, a tool built without libfuse3); the stage says so, with
# the reason the tests give.
warn_if_mount_tests_skipped() {
    local dir="$1" reason
    grep -qE 'ToolMount[A-Za-z]*Test\..*\*\*\*Skipped' "$dir/ctest-output.txt" || return 0
    reason="$("$dir/tests/zem_tests" --gtest_filter='ToolMountTest.UnmountingEndsTheProcess' 2>&1 |
        grep -m 1 -A 1 ': Skipped$' | tail -n 1 || true)"
    zem_warn "the zem mount tests did not run: ${reason:-see $dir/ctest-output.txt}"
}

# Installs the native build to out/install and builds the consumer project in
# tests/install_consumer against it with find_package(zem), then the one in
# tests/subproject_consumer, which builds zem itself with add_subdirectory;
# the consumers register their own checks with add_test, which run here.
stage_install_consumer() {
    local prefix="$ZEM_OUT/install" dir="$ZEM_OUT/install-consumer"
    rm -rf "$prefix"
    cmake --install "$ZEM_OUT/native" --prefix "$prefix"
    cmake -S "$ZEM_ROOT/tests/install_consumer" -B "$dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$dir" -j "$ZEM_JOBS"
    run_ctest "$dir"

    # Its configure step fails when zem imposes anything on its parent.
    local sub="$ZEM_OUT/subproject-consumer"
    rm -rf "$sub"
    cmake -S "$ZEM_ROOT/tests/subproject_consumer" -B "$sub" -G Ninja \
        -DZEM_SOURCE_DIR="$ZEM_ROOT"
    cmake --build "$sub" -j "$ZEM_JOBS"
    run_ctest "$sub"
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
    # With the tool, which extracts on two threads (ToolExtractThreaded).
    zem_build "$ZEM_OUT/tsan" -DCMAKE_BUILD_TYPE=Debug -DZEM_BUILD_TOOLS=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    run_ctest "$ZEM_OUT/tsan" -R Threaded
}

# The loader of 64-bit programs that starts here, tried in this order:
# Debian's wine64 loader, then the `wine` wrapper (which picks the 32-bit
# loader once wine32 is installed, and a kernel without 32-bit support cannot
# start that).  Prints the loader, or the reason none starts.
find_wine() {
    local candidate reason="no wine loader is installed"
    for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" \
        "$(command -v wine || true)"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] || continue
        if reason="$(wine_runs "$candidate")"; then
            echo "$candidate"
            return 0
        fi
    done
    echo "$reason"
    return 1
}

# The DLL exports exactly the functions of zem.h, by their plain names (no
# stdcall @N suffix, no leading underscore), and needs no MinGW runtime DLL
# beside it.
#   check_dll_exports TRIPLE DLL
check_dll_exports() {
    local triple="$1" dll="$2" dump exports bad
    dump="$("$triple-objdump" -p "$dll")"
    exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')"
    [ -n "$exports" ] || zem_die "zem.dll exports nothing"
    check_exports_are_api zem.dll "$exports"
    bad="$(grep -i -E 'DLL Name: *lib(stdc\+\+|gcc_s|winpthread)' <<<"$dump" || true)"
    [ -z "$bad" ] || zem_die "zem.dll depends on MinGW runtime DLLs: $bad"
}

# The object layout of Microsoft's compiler (zem.h): the table of virtual
# functions of the library's archive objects holds, after the offset and the
# type information that GCC puts before it, exactly slot 0 the destructor's
# stand-in, then AddRef, Release and SetKeys.  On 32-bit Windows the four are
# __thiscall: each pops its stack arguments (4, 0, 0 and 8 bytes), and the
# object comes in ECX.  Read from the DLL's symbols and data.
#   check_dll_layout TRIPLE DLL POINTER-BYTES
check_dll_layout() {
    local triple="$1" dll="$2" width="$3" symbols
    symbols="$("$triple-nm" "$dll")"
    # The address of a symbol (i686 names carry one more leading underscore).
    address_of() {
        awk -v name="$1" '$2 ~ /^[TtRr]$/ && ($3 == name || $3 == "_" name) { print $1; exit }' \
            <<<"$symbols"
    }
    local class="_ZN3zem13ArchiveReader" vtable
    local slots=("${class}15destructorSlot_Ej" "${class}6AddRefEv" "${class}7ReleaseEv"
        "${class}7SetKeysEjj")
    vtable="$(address_of _ZTVN3zem13ArchiveReaderE)"
    [ -n "$vtable" ] || zem_die "zem.dll: no symbol for ArchiveReader's vtable (stripped?)"
    local first=$((0x$vtable + 2 * width)) count=${#slots[@]} hex
    # The table's bytes as one hex string; each dump line is an address, up
    # to four groups of hex digits in 35 columns, and the text.
    hex="$("$triple-objdump" -s -j .rdata --start-address=$first \
        --stop-address=$((first + count * width)) "$dll" |
        awk '/^ [0-9a-f]+ / { sub(/^ [0-9a-f]+ /, ""); s = substr($0, 1, 35);
                               gsub(/ /, "", s); printf "%s", s }')"
    [ ${#hex} -eq $((count * width * 2)) ] || zem_die "zem.dll: cannot read the vtable at $vtable"
    local i j word expected
    for ((i = 0; i < count; i++)); do
        word=""
        for ((j = width - 1; j >= 0; j--)); do word+="${hex:$(((i * width + j) * 2)):2}"; done
        expected="$(address_of "${slots[$i]}")"
        [ -n "$expected" ] || zem_die "zem.dll: no symbol ${slots[$i]}"
        [ $((0x$word)) -eq $((0x$expected)) ] ||
            zem_die "zem.dll: vtable slot $i holds 0x$word, not ${slots[$i]} (0x$expected)"
        echo "zem.dll vtable slot $i: ${slots[$i]}"
    done
    [ "$width" -eq 4 ] || return 0

    local pops=(0x4 "" "" 0x8) body rets bad
    for ((i = 0; i < count; i++)); do
        # The function's own lines: objdump may go on into local functions
        # that follow it.
        body="$("$triple-objdump" -d --no-show-raw-insn \
            --disassemble="$(awk -v n="${slots[$i]}" '$3 == "_" n { print $3 }' <<<"$symbols")" \
            "$dll" | awk '/>:$/ { n++ } n == 1')"
        # Each return instruction as "ret" or "ret $0x8".
        rets="$(grep -E '[[:space:]]ret([[:space:]]|$)' <<<"$body" |
            sed -E 's/.*[[:space:]]ret/ret/; s/[[:space:]]+/ /g; s/ $//' | sort -u)"
        expected="ret${pops[$i]:+ \$${pops[$i]}}"
        [ -n "$rets" ] || zem_die "zem.dll: no return found in ${slots[$i]}"
        [ "$rets" = "$expected" ] ||
            zem_die "zem.dll: ${slots[$i]} returns with '$rets', not thiscall's '$expected'"
        grep -q '%ecx' <<<"$body" || zem_die "zem.dll: ${slots[$i]} does not use ECX"
        echo "zem.dll ${slots[$i]}: thiscall ($expected)"
    done
}

# Starts the wine prefix of a stage once; no Mono or Gecko install prompts.
# The wineserver of the prefix is stopped when the stage ends.
#   use_wine_prefix LOADER WINEARCH PREFIX
use_wine_prefix() {
    local wine="$1"
    export WINEARCH="$2" WINEPREFIX="$3" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
}

# libsodium for a Windows build.  Debian builds it for the host only, so the
# library is made here from Debian's own source package: the source is
# fetched with apt-get from the mirror the machine already uses (through a
# private apt configuration: the system's lists and caches are not touched;
# apt checks the files against the archive's signed index), Debian's patches
# are applied by dpkg-source, and the static library is cross-built into
# out/sodium/TRIPLE.  Done once; later runs find it there.  Prints the prefix.
#   build_mingw_sodium TRIPLE
build_mingw_sodium() {
    local triple="$1" root="$ZEM_OUT/sodium"
    local prefix="$root/$triple"
    if [ -f "$prefix/lib/libsodium.a" ]; then
        echo "$prefix"
        return 0
    fi
    # Each step checks its own outcome: errexit is ignored here, since the
    # callers test this function's status.
    (
        zem_install_packages dpkg-dev autoconf automake libtool
        local apt="$root/apt" source="$root/source"
        if [ ! -x "$source/configure" ]; then
            local mirror suite
            # The first Debian mirror in the system's sources, in either format.
            mirror="$(grep -hsoE '(URIs:[[:space:]]*|^deb[[:space:]]+)https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
                /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
                /etc/apt/sources.list.d/*.sources |
                grep -oE 'https?://[^[:space:]]+' | head -n 1 || true)"
            mirror="${mirror:-http://deb.debian.org/debian}"
            suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
            rm -rf "$apt" "$source"
            mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/get"
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
                "$mirror" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg \
                >"$apt/sources/debian-source.sources"
            local options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt/sources"
                -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
                -o APT::Sandbox::User=root -q)
            echo "Fetching Debian's libsodium source from $mirror ($suite)"
            apt-get "${options[@]}" update </dev/null ||
                zem_die "the source index of $mirror cannot be read"
            (cd "$apt/get" && apt-get "${options[@]}" source --download-only libsodium </dev/null) ||
                zem_die "libsodium's source cannot be fetched"
            dpkg-source --no-check -x "$(ls "$apt"/get/libsodium_*.dsc | head -n 1)" "$source" &&
                (cd "$source" && ./autogen.sh -s) || {
                rm -rf "$source"  # so that the next run fetches it again
                zem_die "libsodium's source cannot be unpacked and prepared"
            }
        fi
        local build="$root/build-$triple"
        rm -rf "$build"
        mkdir -p "$build"
        echo "Building libsodium for $triple"
        (cd "$build" && "$source/configure" --host="$triple" --prefix="$prefix" \
            --disable-shared --enable-static --disable-dependency-tracking \
            CC="$triple-gcc-posix" >configure.log &&
            make -j "$ZEM_JOBS" >make.log && make install >install.log) ||
            zem_die "libsodium did not build for $triple (logs in $build)"
    ) >&2 || return 1
    echo "$prefix"
}

# The prefix of libsodium for TRIPLE, or nothing when it cannot be had (the
# mirror serves no sources, say): the Windows tool is then built without
# signatures, its signing tests skip, and the stage says so loudly.
mingw_sodium_or_none() {
    build_mingw_sodium "$1" && return 0
    zem_warn "no libsodium for $1: this Windows build cannot sign, its signing tests skip"
}

# Whether a wine loader starts on this machine: it may be installed and still
# fail to run (a kernel without 32-bit support cannot execute wine32's
# loader).  Prints the reason when it does not.
#   wine_runs LOADER
wine_runs() {
    local output
    if output="$("$1" --version 2>&1 </dev/null)"; then
        echo "wine runs here: $output" >&2
        return 0
    fi
    # bash's own "script: line N:" prefix says nothing of the machine.
    echo "$1 --version failed: $(head -n 1 <<<"$output" | sed -E 's/^.*line [0-9]+: //')"
    return 1
}

# Builds one Windows target, checks its DLL statically (exports and object
# layout), and runs its tests under wine when wine runs here; otherwise the
# stage passes on the static checks with a WARNING saying why.
#   windows_stage DIR TRIPLE POINTER-BYTES TOOLCHAIN WINE WINEARCH PREFIX WHY-NOT
# WINE may be empty; WHY-NOT is then the reason it is.
windows_stage() {
    local dir="$1" triple="$2" width="$3" toolchain="$4" wine="$5" arch="$6" prefix="$7"
    local why_not="$8"
    if [ -n "$wine" ] && ! why_not="$(wine_runs "$wine")"; then
        wine=""
    fi
    local sodium
    sodium="$(mingw_sodium_or_none "$triple")"
    zem_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$ZEM_ROOT/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_WINE="$wine" -DZEM_SODIUM_PREFIX="$sodium"
    local built
    for built in zem.dll libzem.dll.a tools/zem/zem.exe tests/zem_tests.exe; do
        [ -f "$dir/$built" ] || zem_die "the $triple build made no $built"
    done
    check_dll_exports "$triple" "$dir/zem.dll"
    check_dll_layout "$triple" "$dir/zem.dll" "$width"
    if [ -z "$wine" ]; then
        zem_warn "$ZEM_CURRENT_STAGE: $why_not; the build and its DLL's exports and object" \
            "layout were checked, its tests did not run on this machine"
        return 0
    fi
    use_wine_prefix "$wine" "$arch" "$prefix"
    run_ctest "$dir"
}

stage_windows() {
    local wine why_not=""
    if ! wine="$(find_wine)"; then
        why_not="$wine"
        wine=""
    fi
    windows_stage "$ZEM_OUT/windows" x86_64-w64-mingw32 8 mingw-w64.cmake "$wine" win64 \
        "$ZEM_OUT/wineprefix" "$why_not"
}

# wine32 comes from Debian's i386 architecture, which is added first when
# missing; the package lists are refreshed only when something is missing.
# Fails when wine32 cannot be installed.
install_wine32() {
    zem_package_installed wine32 && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Adding the i386 architecture for wine32"
        "${sudo[@]}" dpkg --add-architecture i386 || return 1
    fi
    (zem_install_packages wine32)
}

# wine32's loader is a 32-bit program: it is installed on every machine of
# this kind, but only a kernel that runs 32-bit programs starts it.
stage_windows32() {
    local wine=/usr/lib/wine/wine why_not=""
    zem_install_packages g++-mingw-w64-i686-posix binutils-mingw-w64-i686
    if ! install_wine32 || [ ! -x "$wine" ]; then
        wine=""
        why_not="wine32 could not be installed"
    fi
    windows_stage "$ZEM_OUT/windows32" i686-w64-mingw32 4 mingw-w64-i686.cmake "$wine" win32 \
        "$ZEM_OUT/wineprefix32" "$why_not"
}

# The browser driver, from the npm registry; the browser is the system's.
PUPPETEER_CORE_VERSION=24.43.1

# Emscripten runs on the system's node, which finds Debian's acorn through
# NODE_PATH.  Its cache lives in out/emcache, first filled with links to the
# libraries Debian ships prebuilt, so that a first build compiles no system
# library and what it does build is kept for the next run.
use_emscripten() {
    export NODE_PATH=/usr/share/nodejs EM_CACHE="$ZEM_OUT/emcache" EM_FROZEN_CACHE=0
    local shipped=/usr/share/emscripten/cache
    if [ ! -e "$EM_CACHE/sysroot_install.stamp" ] && [ -d "$shipped/sysroot" ]; then
        mkdir -p "$EM_CACHE"
        cp -rs "$shipped/sysroot" "$EM_CACHE/"
        cp "$shipped/sysroot_install.stamp" "$EM_CACHE/"
    fi
}

stage_web() {
    use_emscripten
    zem_build "$ZEM_OUT/wasm" -DCMAKE_TOOLCHAIN_FILE="$ZEM_ROOT/cmake/wasm.cmake" \
        -DCMAKE_BUILD_TYPE=Release
    local built
    for built in zem-wasm.js zem-wasm.wasm; do
        [ -f "web/$built" ] || zem_die "the wasm build placed no web/$built"
    done
    # The fixtures are packed by the tool of the native build (configured as
    # the native stage does, so that both share it).
    cmake -S "$ZEM_ROOT" -B "$ZEM_OUT/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZEM_BUILD_BENCH=ON >/dev/null
    cmake --build "$ZEM_OUT/native" -j "$ZEM_JOBS" --target zem_cli
    export ZEM_TOOL="$ZEM_OUT/native/tools/zem/zem" ZEM_WEB_OUT="$ZEM_OUT/web"
    node --test web/test/zem.test.js

    export ZEM_WEB_DRIVER="$ZEM_OUT/web-driver"
    if [ ! -x /usr/bin/chromium ]; then
        zem_warn "no /usr/bin/chromium: the viewer page was not tested in a browser"
        return 0
    fi
    local installed
    installed="$(node -p "require('$ZEM_WEB_DRIVER/node_modules/puppeteer-core/package.json').version" \
        2>/dev/null || true)"
    if [ "$installed" != "$PUPPETEER_CORE_VERSION" ]; then
        command -v npm >/dev/null || zem_install_packages npm
        mkdir -p "$ZEM_WEB_DRIVER"
        npm install --prefix "$ZEM_WEB_DRIVER" --no-audit --no-fund --no-save --loglevel=error \
            "puppeteer-core@$PUPPETEER_CORE_VERSION"
    fi
    local status=0
    node web/test/browser.mjs || status=$?
    if [ $status -eq 3 ]; then
        zem_warn "chromium is installed but does not start here: the viewer page was not" \
            "tested in a browser (the module's node tests ran)"
    elif [ $status -ne 0 ]; then
        zem_die "the viewer page failed in chromium"
    else
        echo "screenshot: $ZEM_WEB_OUT/viewer.png"
    fi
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
    zem_begin_run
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
