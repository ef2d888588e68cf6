#!/bin/sh
# Compares the dynamic symbols that a library defines with the globals of
# its version script. With "c-library" as the third argument, the library
# must also not need the C++ runtime (a NEEDED libstdc++, or any symbol of
# the runtime's versions), and have no dynamic relocation against a name of
# its own: its calls of its exported functions are bound inside it. The
# names after "c-library" are runtime symbols that an instrumented build
# takes (UndefinedBehaviorSanitizer's function check refers to the C++
# ABI's type info of functions): the library may need libstdc++ for those
# and nothing else. With "none", the file (a program) must export none of
# the script's names.
#   check_exports.sh LIBRARY VERSION-SCRIPT [c-library [RUNTIME-SYMBOL...]]
#   check_exports.sh PROGRAM VERSION-SCRIPT none
set -eu
lib=$1
map=$2
mode=${3:-}
want=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
# Every defined symbol but the version nodes (absolute, type A): code,
# data, weak, unique (u) and indirect (i) symbols alike.
have=$(nm -D --defined-only "$lib" | awk 'NF == 3 && $2 != "A" {print $3}' | sed 's/@.*//' | sort)
if [ "$mode" = none ]; then
    both=$(printf '%s\n' "$have" | grep -Fx "$want" || true)
    if [ -n "$both" ]; then
        echo "$lib exports names of $map:" >&2
        printf '%s\n' "$both" >&2
        exit 1
    fi
    echo "none of the $(printf '%s\n' "$want" | wc -l) names of $map exported"
    exit 0
fi
if [ "$want" != "$have" ]; then
    echo "exported symbols of $lib differ from $map:" >&2
    wanted=$(mktemp)
    printf '%s\n' "$want" >"$wanted"
    printf '%s\n' "$have" | diff "$wanted" - >&2 || true
    rm -f "$wanted"
    exit 1
fi
if [ "$mode" = c-library ]; then
    shift 3
    # What the library takes from the C++ runtime, by the runtime's symbol
    # versions, less what the instrumented build may take.
    runtime=$(nm -D --undefined-only "$lib" | awk '$2 ~ /@(GLIBCXX|CXXABI)_/ {print $2}' |
        sed 's/@.*//' | sort -u)
    for allowed in "$@"; do
        runtime=$(printf '%s\n' "$runtime" | grep -Fxv "$allowed" || true)
    done
    needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if [ -n "$runtime" ] || { [ $# -eq 0 ] && printf '%s\n' "$needed" | grep -q '^libstdc++'; }; then
        echo "$lib needs the C++ runtime:" >&2
        printf '%s\n' "$needed" $runtime >&2
        exit 1
    fi
    # The symbol column of each relocation entry, version suffix dropped.
    relocated=$(readelf -rW "$lib" | awk 'NF >= 5 && $1 ~ /^[0-9a-f]+$/ {print $5}' |
        sed 's/@.*//' | sort -u)
    own=$(printf '%s\n' "$relocated" | grep -Fx "$want" || true)
    if [ -n "$own" ]; then
        echo "$lib reaches names of its own through dynamic relocations:" >&2
        printf '%s\n' "$own" >&2
        exit 1
    fi
fi
echo "$(printf '%s\n' "$have" | wc -l) exported symbols as listed"
