#!/usr/bin/env bash
# Builds the consumer program, a C-only project, three ways against a Tessera
# build tree and runs each: the installed CMake package, pkg-config (shared
# and static), and add_subdirectory.
# Usage: tests/consumer/run.sh BUILD_DIR WORK_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
work=$2
sample=$repo/tests/data/corpus/jpeg/tower.jpg
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)

echo "== installed CMake package"
cmake -S "$repo/tests/consumer" -B "$work/package" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/package" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/package/consumer" "$sample"
"$work/package/consumer_static" "$sample"

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -o "$work/pc_consumer" "$repo/tests/consumer/consumer.c" $(pkg-config --cflags --libs tessera)
LD_LIBRARY_PATH=$libdir "$work/pc_consumer" "$sample"
cc -o "$work/pc_consumer_static" "$repo/tests/consumer/consumer.c" \
  $(pkg-config --cflags tessera) "$libdir/libtessera.a" $(pkg-config --libs-only-l --static tessera | sed 's/-ltessera//')
"$work/pc_consumer_static" "$sample"

echo "== add_subdirectory (static library only)"
cmake -S "$repo/tests/consumer" -B "$work/subdirectory" -DTESSERA_CONSUME=subdirectory \
  -DTESSERA_SOURCE_DIR="$repo" -DTESSERA_SHARED=OFF >/dev/null
cmake --build "$work/subdirectory" -j "$(nproc)" >/dev/null
"$work/subdirectory/consumer" "$sample"
"$work/subdirectory/consumer_static" "$sample"
if ldd "$work/subdirectory/consumer" | grep -q libtessera; then
  echo "error: a static-only Tessera gave a consumer that loads libtessera.so" >&2
  exit 1
fi
echo "consumers passed"
