#!/bin/sh
# Compares the dynamic symbols that a library defines with the globals of
# its version script.
set -eu
lib=$1
map=$2
want=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRW]$/ {print $3}' | sed 's/@.*//' | sort)
if [ "$want" != "$have" ]; then
    echo "exported symbols differ from $map:" >&2
    wanted=$(mktemp)
    printf '%s\n' "$want" >"$wanted"
    printf '%s\n' "$have" | diff "$wanted" - >&2 || true
    rm -f "$wanted"
    exit 1
fi
echo "$(printf '%s\n' "$have" | wc -l) exported symbols as listed"
