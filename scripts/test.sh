#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test: the normal build (all tests, real peers included),
# AddressSanitizer + UndefinedBehaviorSanitizer (unit tests), ThreadSanitizer (lock-free and
# threaded tests), the fuzz targets (clang) for a bounded time, and the 32-bit ARM cross build
# with its unit tests under qemu-arm (SKIP_ARMHF=1 leaves it out). The sanitizer builds compile
# only the test programs they run (asan_tests, tsan_tests); a label that selects no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else
  sudo env SKIP_ARMHF="${SKIP_ARMHF:-0}" scripts/install-deps.sh
fi

jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

step "format check"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# Release, as users and packagers build it: it must compile without warnings too.
step "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build -j"$jobs"
# Tests with real peers and whole programs run two at a time: they pace real-time streams.
(cd build && ctest --output-on-failure -j"$jobs" -LE e2e --timeout 600 &&
  ctest --output-on-failure -j2 -L e2e --timeout 600)

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-asan -j"$jobs" --target asan_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L '^(unit|tsan)$' --timeout 600 --no-tests=error)

step "ThreadSanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -L tsan --timeout 600 --no-tests=error)

step "fuzz targets"
# install-deps.sh installs clang: without it this stage fails instead of passing unseen.
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: the fuzz targets cannot be built" >&2
  exit 1
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
(cd build-fuzz && ctest --output-on-failure -j"$jobs" -L fuzz --timeout 600 --no-tests=error)

if [ "${SKIP_ARMHF:-0}" != 1 ]; then
  step "armhf cross build and unit tests under qemu-arm"
  scripts/armhf-test.sh
fi
