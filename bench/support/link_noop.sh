#!/bin/sh
# Links the do-nothing program against exactly the shared libraries zerun-server needs, so the
# start-up benchmark compares with a floor that loads the same libraries.
# Usage: link_noop.sh ZERUN_BINARY CXX SOURCE OUTPUT
set -eu
binary=$1 cxx=$2 source=$3 output=$4
libs=""
for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    libs="$libs -l:$soname"
done
# shellcheck disable=SC2086
exec "$cxx" -O2 -o "$output" "$source" -Wl,--no-as-needed $libs
