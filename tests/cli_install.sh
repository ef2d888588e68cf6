#!/bin/sh
# Installs the build tree into a temporary prefix, builds examples/service.c
# against it through pkg-config and through find_package(north), and runs
# the first build on values published with the installed north tool.
#   tests/cli_install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name north.pc)
libdir=$(dirname "$(dirname "$pc")")
for file in "$prefix/include/north.h" "$libdir/libnorth.so" "$prefix/bin/north"; do
    [ -e "$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
soname=$(objdump -p "$libdir/libnorth.so" | awk '$1 == "SONAME" {print $2}')
[ -e "$libdir/$soname" ] || { echo "no $soname beside libnorth.so" >&2; exit 1; }

# pkg-config: compile as C99, run it with the installed tool feeding the store.
export PKG_CONFIG_PATH="$(dirname "$pc")"
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -o "$work/service" "$source/examples/service.c" \
    $(pkg-config --cflags --libs north) -Wl,-rpath,"$libdir"
export NORTH_STORE_DIR="$work/store"
"$prefix/bin/north" store put PLC1.boiler_temp 21.5
"$work/service" "$source/examples/modbus_slave.json" "$work/status.json" 1 >"$work/service.out"
grep -qx 'round 1: PLC1.boiler_temp value\[0\]=21.5 value\[1\]=21.5' "$work/service.out" ||
    { echo "service did not read the published point:" >&2; cat "$work/service.out" >&2; exit 1; }
grep -qx 'round 1: PLC1.pump_speed no record in the store' "$work/service.out" ||
    { echo "service did not report the missing record:" >&2; cat "$work/service.out" >&2; exit 1; }
[ ! -e "$work/status.json" ] || { echo "service left its status file" >&2; exit 1; }

# The Node.js launchers, where the build has them: each loads the installed
# binding and its addon (which finds the installed library) and the
# production npm tree; north-bacnet-read loads its client, node-bacnet.
for program in north-opcua-server north-bacnet-device north-bacnet-read; do
    [ -e "$prefix/bin/$program" ] || continue
    env -u NORTH_NODE_ADDON "$prefix/bin/$program" --help >"$work/help.out" 2>&1 ||
        { echo "installed $program --help failed:" >&2; cat "$work/help.out" >&2; exit 1; }
done

# find_package(north): the imported target north::north.
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(north 0 REQUIRED)
add_executable(service "$source/examples/service.c")
target_link_libraries(service PRIVATE north::north)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" ||
    { cat "$work/consumer.log" >&2; exit 1; }
cmake --build "$work/consumer/build" >>"$work/consumer.log" || { cat "$work/consumer.log" >&2; exit 1; }
echo "installed tree builds examples/service.c through pkg-config and find_package(north)"
