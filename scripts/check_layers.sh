#!/usr/bin/env bash
# Checks that every #include "..." in the library, the writer and the tool
# points down the layers, never across or up:
#
#   src/api                          may include everything below
#   src/archive  src/stream  src/write   core, platform, codec (not each other)
#   src/core                         platform, codec
#   src/platform                     nothing else of the library but base
#   src/codec                        nothing else of the library but base
#   src/base                         nothing (header-only helpers under every layer)
#   writer/                          codec, base
#   tools/zem/inspect/               codec, base
#   tools/zem/  tools/zem/mount/     writer, inspect, codec, base, the public header
#   tools/sample/                    writer, inspect, codec, base, the public header
#
# The tools reach the library only through its public interface (zem.h);
# zem_config.h (build settings) may be included where the table says.
# Prints each offending line; the exit status is 1 when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# folder -> the include prefixes it may use besides its own folder
declare -A allowed=(
    [src/base]=""
    [src/platform]="base"
    [src/codec]="base"
    [src/core]="platform codec base"
    [src/archive]="core platform codec base zem.h zem_config.h"
    [src/stream]="core platform codec base"
    [src/write]="core platform codec base zem.h"
    [src/api]="archive stream write core platform codec base zem.h"
    [writer]="codec base zem_config.h"
    [tools/zem/inspect]="codec base"
    [tools/zem]="inspect writer codec base zem.h zem_config.h"
    [tools/zem/mount]="inspect writer codec base zem.h zem_config.h"
    [tools/sample]="inspect writer codec base zem.h zem_config.h"
)

status=0
for folder in "${!allowed[@]}"; do
    own="${folder##*/}"
    [ "$folder" = tools/zem/inspect ] && own=inspect
    [ "$folder" = tools/zem ] && own=tools/zem
    while IFS= read -r line; do
        file="${line%%:*}"
        target="$(sed -n 's/^.*#include "\([^"]*\)".*$/\1/p' <<<"$line")"
        prefix="${target%%/*}"
        # A header beside the file (no folder) is the file's own layer.
        [[ $target != */* && $target != zem.h && $target != zem_config.h ]] && continue
        [ "$prefix" = "$own" ] && continue
        ok=0
        for permitted in ${allowed[$folder]}; do
            [[ $target == "$permitted" || $prefix == "$permitted" ]] && ok=1
        done
        if [ $ok -eq 0 ]; then
            echo "layer violation: $file includes \"$target\""
            status=1
        fi
    done < <(find "$folder" -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp' |
        xargs -r grep -H '^#include "' || true)
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
