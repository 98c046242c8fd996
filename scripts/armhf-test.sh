#!/usr/bin/env bash
# The 32-bit ARM (armhf) step of the tests: cross-builds the programs, the processing library,
# the leader-election library and the unit tests with Debian's cross toolchain, and runs the
# unit tests under qemu-arm, one process per test program. Tests that need daemons or real peers
# (label e2e) are left out. Needs the armhf packages of scripts/install-deps.sh. Arguments are
# passed on to CMake's configure step: scripts/test.sh passes its CI flags, warnings as errors
# among them, and sets REQUIRE_TEST_PEERS, so that a missing peer fails here too (tests skip
# only what the emulator cannot do).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ARMHF_JOBS:-$(nproc)}
TIMEFORMAT='armhf step: %R s wall, %U s user + %S s system CPU'
# gold links faster than the default linker; the cross compiler does not find LLD.
gold=()
for kind in EXE SHARED MODULE; do gold+=(-DCMAKE_${kind}_LINKER_FLAGS=-fuse-ld=gold); done
time {
  # The normal build's optimisation without debug information, which costs a third of the
  # compile time.
  cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "${gold[@]}" "$@" >/dev/null
  cmake --build build-armhf -j"$jobs" --target cross_tests
  # They mostly wait on sockets, timers and child programs, so more run at once than there are
  # cores.
  (cd build-armhf && ctest --output-on-failure -j$((2 * jobs)) -LE e2e --timeout 900)
}
