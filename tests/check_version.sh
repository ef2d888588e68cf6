#!/bin/sh
# The version macros of the header agree with the library: the SONAME
# carries NORTH_VERSION_MAJOR, the file name all three numbers.
#   check_version.sh HEADER LIBRARY-FILE
set -eu
header=$1
lib=$2
number() {
    sed -n "s/^#define NORTH_VERSION_$1 \\([0-9][0-9]*\\)\$/\\1/p" "$header"
}
major=$(number MAJOR)
minor=$(number MINOR)
patch=$(number PATCH)
if [ -z "$major" ] || [ -z "$minor" ] || [ -z "$patch" ]; then
    echo "$header: NORTH_VERSION_MAJOR, _MINOR and _PATCH must each be a number" >&2
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
file=$(basename "$lib")
status=0
if [ "$soname" != "libnorth.so.$major" ]; then
    echo "SONAME $soname, but NORTH_VERSION_MAJOR is $major" >&2
    status=1
fi
if [ "$file" != "libnorth.so.$major.$minor.$patch" ]; then
    echo "library file $file, but the header's version is $major.$minor.$patch" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "version $major.$minor.$patch, SONAME $soname"
exit "$status"
