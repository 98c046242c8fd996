#!/usr/bin/env bash
# Sets up, checks the format, builds and runs every test: the normal build (all tests, real
# peers included), AddressSanitizer + UndefinedBehaviorSanitizer (unit tests), ThreadSanitizer
# (lock-free and threaded tests; in both sanitizer runs each test program runs as one process),
# the fuzz targets (clang) for a bounded time, and the 32-bit ARM cross build with its unit
# tests under qemu-arm (SKIP_ARMHF=1 leaves it out). The sanitizer builds compile only the test
# programs they run (asan_tests, tsan_tests); a label that selects no test fails. Each stage
# ends with its wall time, and the run with all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

stage="" stage_start=$SECONDS run_start=$SECONDS stage_times=()
end_stage() {
  [ -n "$stage" ] || return 0
  stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage")")
  printf '=== %s: %d s\n' "$stage" $((SECONDS - stage_start))
  stage=""
}
step() {
  end_stage
  stage=$* stage_start=$SECONDS
  printf '\n=== %s\n' "$stage"
}
summary() {
  local status=$1
  end_stage
  printf '\n=== wall time per stage\n'
  printf '%s\n' "${stage_times[@]}"
  printf '%5d s  in all (exit status %d)\n' $((SECONDS - run_start)) "$status"
}

# Tests that mostly wait (on sockets, timers, child programs and real-time streams) run beside
# the next build, which keeps the cores busy meanwhile; their verdicts never depend on timing.
# Their output follows the build's, and a failure ends the run there.
beside_pid="" beside_log=""
tests_beside() {
  beside_log=$1
  shift
  ("$@") >"$beside_log" 2>&1 &
  beside_pid=$!
}
join_tests() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=""
  printf '\n--- %s\n' "$beside_log"
  cat "$beside_log"
  return "$status"
}
stop_tests() { if [ -n "$beside_pid" ]; then kill "$beside_pid" 2>/dev/null || true; fi; }
# The run's status is read first: the commands of the trap would change it.
trap 'status=$?; stop_tests; summary "$status"' EXIT

step "dependencies"
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else
  sudo env SKIP_ARMHF="${SKIP_ARMHF:-0}" scripts/install-deps.sh
fi

jobs=$(nproc)
# Every peer a test needs (ffmpeg, GStreamer, Chromium, jackd, PipeWire, openssl, network
# namespaces and real-time scheduling as root) is there after install-deps.sh: a test that
# finds one missing fails instead of skipping (testsupport/MissingPeer.h). The variable reaches
# the tests through ctest, the armhf step's under the emulator too, where what the emulator
# itself cannot do is still skipped.
export REQUIRE_TEST_PEERS=1
# What every CI build shares: warnings are errors, and unity builds (each target's sources are
# compiled as one, so headers are parsed and templates instantiated once a target), which take
# over a third off the compile time. A user's build keeps one object per source, so a source
# that misses an include of its own still fails there. The native builds link with LLD, which
# links a test program in a third of the time of the default linker.
ci_flags=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_UNITY_BUILD=ON
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
native_flags=("${ci_flags[@]}")
for kind in EXE SHARED MODULE; do native_flags+=(-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=lld); done

step "format check"
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# Release, as users and packagers build it: it must compile without warnings too. The test
# programs alone compile at -O1 (TEST_COMPILE_OPTIONS in CMakeLists.txt).
step "normal build"
cmake -S . -B build -G Ninja "${native_flags[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTEST_COMPILE_OPTIONS=-O1 >/dev/null
cmake --build build -j"$jobs"

# The normal build's tests, beside the AddressSanitizer build: tests with real peers and whole
# programs (e2e) two at a time, as they pace real-time streams.
step "AddressSanitizer + UndefinedBehaviorSanitizer build, beside the normal build's tests"
tests_beside build/tests.log sh -c "cd build && ctest --output-on-failure -j$jobs -LE e2e --timeout 600 &&
  ctest --output-on-failure -j2 -L e2e --timeout 600"
# Line tables are all a sanitizer report needs (function, file and line of each frame); full
# debug information would cost a tenth more compile time.
cmake -S . -B build-asan -G Ninja "${native_flags[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DSANITIZE=address -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DWHOLE_PROGRAM_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs" --target asan_tests
join_tests

step "ThreadSanitizer build, beside the AddressSanitizer + UndefinedBehaviorSanitizer tests"
tests_beside build-asan/tests.log sh -c "cd build-asan && ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$jobs -L '^(unit|tsan)\$' \
  --timeout 600 --no-tests=error"
# -O1 with line tables compiles in half the time of -O2 with full debug information, and
# ThreadSanitizer's reports keep their function, file and line.
cmake -S . -B build-tsan -G Ninja "${native_flags[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=thread -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DWHOLE_PROGRAM_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
join_tests

step "fuzz build, beside the ThreadSanitizer tests"
tests_beside build-tsan/tests.log sh -c "cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j$jobs -L tsan --timeout 600 --no-tests=error"
# install-deps.sh installs clang: without it this stage fails instead of passing unseen.
if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: the fuzz targets cannot be built" >&2
  exit 1
fi
cmake -S . -B build-fuzz -G Ninja "${native_flags[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
join_tests

step "fuzz runs"
(cd build-fuzz && ctest --output-on-failure -j"$jobs" -L fuzz --timeout 600 --no-tests=error)

if [ "${SKIP_ARMHF:-0}" != 1 ]; then
  step "armhf cross build and unit tests under qemu-arm"
  scripts/armhf-test.sh "${ci_flags[@]}" -DTEST_COMPILE_OPTIONS=-O1
fi
