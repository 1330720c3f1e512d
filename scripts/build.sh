#!/usr/bin/env bash
# Configures and builds one flavour: linux, asan, tsan, windows or fuzz. Usage: scripts/build.sh FLAVOUR [TARGET...]
# VELON_JOBS sets the number of compile jobs (default: scripts/jobs.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-linux}
shift || true
build="$top/build/$flavour"
args=(-G Ninja -S "$top" -B "$build")
if command -v ccache >/dev/null; then
  # Paths relative to the checkout, so that another clone on this machine hits the same cache.
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  # The tests' precompiled header is made in the same build as the files that use it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# VELON_TESTS=OFF builds the programs and tools only (scripts/run.sh), without the test libraries.
tests=${VELON_TESTS:-ON}
# The fuzz flavour builds the libraries and the fuzz targets only.
[ "$flavour" = fuzz ] && tests=OFF
args+=(-DVELON_TESTS="$tests")
# Line tables (-g1) are what backtraces and the sanitizers' reports need, at two thirds of the
# compile time of full debug information.
case "$flavour" in
  linux) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan) args+=(-DCMAKE_BUILD_TYPE=Debug -DVELON_SANITIZE=ON -DVELON_BENCHMARKS=OFF
               "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1") ;;
  tsan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELON_SANITIZE_THREAD=ON -DVELON_BENCHMARKS=OFF
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  windows) args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DVELON_BENCHMARKS=OFF
                  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
  # clang for libFuzzer; with libstdc++ 12, clang 16 sees std::expected only when it is told
  # that it has the concepts that header checks for.
  fuzz) export CC=clang-16 CXX=clang++-16
        args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELON_FUZZ=ON -DVELON_BENCHMARKS=OFF
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -D__cpp_concepts=202002L -Wno-macro-redefined" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1") ;;
  *) echo "unknown flavour $flavour (linux, asan, tsan, windows, fuzz)" >&2; exit 2 ;;
esac
# Configuring again is cheap and picks up component folders added since the last run.
cmake "${args[@]}" >/dev/null
jobs=${VELON_JOBS:-$("$top/scripts/jobs.sh")}
if (($#)); then
  cmake --build "$build" -j "$jobs" --target "$@"
else
  cmake --build "$build" -j "$jobs"
fi
