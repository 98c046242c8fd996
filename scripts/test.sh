#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test: the normal build (all tests, real peers included),
# AddressSanitizer + UndefinedBehaviorSanitizer (unit tests), ThreadSanitizer (lock-free and
# threaded tests), where clang is present the fuzz targets for a bounded time, and the 32-bit
# ARM cross build with its unit tests under qemu-arm (SKIP_ARMHF=1 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else
  sudo env SKIP_ARMHF="${SKIP_ARMHF:-0}" scripts/install-deps.sh
fi

jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

step "format check"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j"$jobs"
# Tests with real peers and whole programs run two at a time: they pace real-time streams.
(cd build && ctest --output-on-failure -j"$jobs" -LE e2e --timeout 600 &&
  ctest --output-on-failure -j2 -L e2e --timeout 600)

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -LE e2e --timeout 600)

step "ThreadSanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -L tsan --timeout 600 --no-tests=ignore)

if command -v clang++ >/dev/null; then
  step "fuzz targets"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build build-fuzz -j"$jobs" --target fuzz_targets
  (cd build-fuzz && ctest --output-on-failure -j"$jobs" -L fuzz --timeout 600 --no-tests=ignore)
fi

if [ "${SKIP_ARMHF:-0}" != 1 ]; then
  step "armhf cross build and unit tests under qemu-arm"
  scripts/armhf-test.sh
fi
