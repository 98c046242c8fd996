#!/usr/bin/env bash
# Installs the build and test dependencies from Debian packages. "run" installs only what
# building and running the programs needs (scripts/run.sh); "test", the default, everything
# the tests need too (scripts/test.sh).
# Idempotent: packages already present are skipped, and apt is only asked when something is missing.
set -euo pipefail

set_name=${1:-test}
case "$set_name" in
run | test) ;;
*)
  echo "usage: $0 [run|test]" >&2
  exit 2
  ;;
esac

# Building and running: the compiler, CMake and Ninja, pkg-config and the -dev packages of
# every library the four programs and the processing library link.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libmicrohttpd-dev nlohmann-json3-dev libcurl4-openssl-dev
  libpipewire-0.3-dev libjack-jackd2-dev
)

# The tests on top: the format check, clang for the fuzz targets, LLD, GoogleTest and Google
# Benchmark, and the real peers (daemons, ffmpeg, GStreamer, Chromium, tools).
test_packages=(
  git clang-format clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl pipewire pipewire-bin jackd2
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  chromium sox socat curl iproute2 python3 python3-numpy python3-yaml procps
)

# The 32-bit ARM (armhf) cross build of the tests: Debian's cross toolchain, the user-mode
# emulator that runs the unit tests, the armhf -dev packages of every library the build links
# and the arm-linux-gnueabihf-pkg-config that reads their .pc files (pkgconf:armhf). SKIP_ARMHF=1
# leaves them out (quick local runs; scripts/test.sh then skips the armhf step too).
armhf_packages=(
  crossbuild-essential-armhf qemu-user libatomic1:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
  libssl-dev:armhf libmicrohttpd-dev:armhf libgnutls28-dev:armhf libcurl4-openssl-dev:armhf
  libpipewire-0.3-dev:armhf libjack-jackd2-dev:armhf pkgconf:armhf
)
packages=("${run_packages[@]}")
if [ "$set_name" = test ]; then
  packages+=("${test_packages[@]}")
else
  armhf_packages=()
fi
[ "${SKIP_ARMHF:-0}" = 1 ] && armhf_packages=()

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
armhf_missing=()
for p in "${armhf_packages[@]}"; do
  installed "$p" || armhf_missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#armhf_missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]} ${armhf_missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes
# jackd2 asks whether to enable realtime scheduling; answer no without a prompt.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
if [ ${#armhf_missing[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ${#armhf_missing[@]} -gt 0 ]; then
  # A library installed for both architectures must have one version on both. The archive
  # offers only its newest versions, so the amd64 counterparts of the armhf packages that this
  # install brings are upgraded first, and nothing else on the machine is.
  wanted=$(apt-get install -s --no-install-recommends "${armhf_missing[@]}" |
    sed -n 's/^Inst \([^ ]*\):armhf .*(\([^ ]*\) .*/\1 \2/p')
  upgrades=()
  [ -n "$wanted" ] && while read -r name have; do
    want=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$wanted")
    if [ "$have" != "$want" ]; then upgrades+=("$name:amd64"); fi
  done < <(dpkg-query -W -f='${db:Status-Status} ${Package} ${Version}\n' \
    $(awk '{ print $1 ":amd64" }' <<<"$wanted") 2>/dev/null | awk '$1 == "installed" { print $2, $3 }')
  if [ ${#upgrades[@]} -gt 0 ]; then
    apt-get install -y -qq --only-upgrade --no-install-recommends "${upgrades[@]}" >/dev/null
  fi
  apt-get install -y -qq --no-install-recommends "${armhf_missing[@]}" >/dev/null
fi
