#!/usr/bin/env bash
# The two package sets of scripts/install-deps.sh, on a machine where nothing is installed
# (stand-ins of dpkg-query, dpkg, apt-get and debconf-set-selections record what they are
# asked): "run" (scripts/run.sh) names no test-only package and adds no foreign architecture;
# the default (scripts/test.sh) names every package of "run" and the test world besides. Then
# the tree configures without the tests while GoogleTest and Google Benchmark cannot be found,
# as scripts/run.sh configures it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1" && chmod +x "$work/bin/$1"; }
stub dpkg-query 'exit 1'
stub id 'echo 0'
stub debconf-set-selections 'cat >/dev/null'
stub dpkg 'echo "dpkg $*" >>"$CALLS"'
stub apt-get 'echo "apt-get $*" >>"$CALLS"'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The packages that the set's apt-get install lines name, one a line.
installs() {
  CALLS="$work/$1.calls" PATH="$work/bin:$PATH" SKIP_ARMHF=0 bash "$root/scripts/install-deps.sh" \
    ${2:+"$2"}
  grep '^apt-get install ' "$work/$1.calls" | grep -v -- ' -s ' | tr ' ' '\n' |
    grep -v '^-\|^apt-get$\|^install$' | sort -u
}

installs run run >"$work/run"
installs test >"$work/test"
[ -s "$work/run" ] || fail "the run set installs nothing"
if grep -q 'add-architecture' "$work/run.calls"; then
  fail "the run set adds a foreign architecture"
fi
# What only the tests need: GoogleTest, Google Benchmark, clang and LLD, the format check, the
# real peers and daemons, the armhf cross build and its emulator.
test_only=$(grep -E 'gtest|gmock|benchmark|clang|^lld$|^git$|ffmpeg|gstreamer|chromium|^sox$|^socat$|^curl$|qemu|crossbuild|:armhf$|^jackd2$|^pipewire(-bin)?$|python3|^openssl$|^iproute2$|^procps$' \
  "$work/run" || true)
[ -z "$test_only" ] || fail "the run set installs test-only packages: $(echo $test_only)"
missing=$(comm -23 "$work/run" "$work/test")
[ -z "$missing" ] || fail "the test set lacks packages of the run set: $(echo $missing)"
for p in libgtest-dev ffmpeg chromium clang qemu-user libgtest-dev:armhf; do
  grep -qx "$p" "$work/test" || fail "the test set does not install $p"
done
grep -q 'dpkg --add-architecture armhf' "$work/test.calls" || fail "the test set adds no armhf"

cmake -S "$root" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -Wno-dev >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  fail "the tree does not configure without the tests"
}
echo "run set: $(echo $(cat "$work/run"))"
