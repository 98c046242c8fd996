#!/usr/bin/env bash
# Sets up, builds and runs the main job: rtpproc in RTP mode, receiving on port 5000 (RTCP on
# 5001) and sending the processed stream to 127.0.0.1:5004, with the web console on port 8080
# and the JSON control port on 5010. Arguments, when given, replace those options. Installs
# only what building and running needs, and builds without the tests in build-run/, apart
# from the test command's build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then scripts/install-deps.sh run; else sudo scripts/install-deps.sh run; fi
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target rtpproc
if [ $# -eq 0 ]; then
  mkdir -p /var/tmp/rtpproc
  set -- -v -D /var/tmp/rtpproc -p 5000 -I 127.0.0.1 -P 5004 -w 8080 -j 5010
fi
exec build-run/rtpproc/rtpproc "$@"
