#!/usr/bin/env bash
# Sets up, builds and runs the main job: rtpproc in RTP mode, receiving on port 5000 and
# sending the processed stream to 127.0.0.1:5004, with the web console on port 8080 and the
# JSON control port on 5010. Arguments, when given, replace those options.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target rtpproc
if [ $# -eq 0 ]; then
  mkdir -p /var/tmp/rtpproc
  set -- -v -D /var/tmp/rtpproc -p 5000 -I 127.0.0.1 -P 5004 -w 8080 -j 5010
fi
exec build/rtpproc/rtpproc "$@"
