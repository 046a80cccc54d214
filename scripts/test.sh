#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ (the threaded stress test, the
#                                buffer tests and the rest of the suite; any race fails its test)
#   scripts/test.sh --clang      release build with clang (and libstdc++) in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_SANITIZE=ON -DHOST_BUILD_BENCH=OFF)
    # The runtime's view of a loaded module's thread-local block, taken from __tls_get_addr, can be
    # misread with this C library (LeakSanitizer's tracer then crashes at exit, depending only on the
    # module's layout, as kasbo.so's does): it is left out. Every thread's static TLS is still scanned.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0
    # Leaks inside third-party libraries we cannot mend (JACK's metadata store) are not ours.
    export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    # Every object file, module, library and program is instrumented, so races in the runtime, in
    # modules and in tests are all seen.
    build=build-tsan
    tsan=-fsanitize=thread
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_SANITIZE=OFF -DHOST_BUILD_BENCH=OFF
           "-DCMAKE_C_FLAGS=$tsan" "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_EXE_LINKER_FLAGS=$tsan"
           "-DCMAKE_SHARED_LINKER_FLAGS=$tsan" "-DCMAKE_MODULE_LINKER_FLAGS=$tsan")
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  --clang)
    build=build-clang
    export CC=clang CXX=clang++
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --tsan | --clang]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)

cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
