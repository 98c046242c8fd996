#!/usr/bin/env bash
# Sets up, builds and runs the main job: rtpproc in RTP mode. Extra arguments go to rtpproc.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target rtpproc
exec build/rtpproc/rtpproc "$@"
