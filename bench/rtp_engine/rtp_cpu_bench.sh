#!/bin/bash
# CPU time per second of audio of three programs that receive the same live RTP stream (48 kHz
# stereo L24 in 1 ms packets from a GStreamer sender) and send one out for each packet:
#   rtpproc     the whole path: receive, checks, convert, process, convert, send
#   gst relay   udpsrc ! rtpL24depay ! audioconvert ! volume ! audioconvert ! rtpL24pay ! udpsink
#   udp echo    a bare C recv/send loop, the floor
# All three run at once, fed by one sender; what they send goes to a sink that discards it.
#
# Usage: bench/rtp_engine/rtp_cpu_bench.sh [build-dir] [seconds]
#   build-dir  where rtpproc/rtpproc is (default: build)
#   seconds    length of the measurement, after a warm-up of 3 s (default: 20)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build}
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
SECONDS_MEASURED=${2:-20}
WARMUP=3
RTPPROC=$BUILD/rtpproc/rtpproc
PYTHON=/usr/bin/python3

if [[ ! -x $RTPPROC ]]; then
  echo "no rtpproc at $RTPPROC: build it first" >&2
  exit 1
fi
for tool in gst-launch-1.0 cc; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/rtp-cpu-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The helpers come from the build when the bench component was built, else are compiled here.
tool() {
  local built=$BUILD/bench/rtp_engine/rtp_bench_$1
  if [[ -x $built ]]; then
    echo "$built"
  else
    cc -O2 -o "$WORK/$1" "$ROOT/bench/rtp_engine/$1.c"
    echo "$WORK/$1"
  fi
}
ECHO_BIN=$(tool udp_echo)
SINK_BIN=$(tool udp_sink)

# Free loopback ports: RTP ports even, each with the next one free for RTCP.
read -r RTPPROC_IN RELAY_IN ECHO_IN SINK_RTPPROC SINK_RELAY SINK_ECHO JSON_PORT < <(
  $PYTHON - <<'EOF'
import socket
held, ports = [], []
while len(ports) < 7:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    held.append(s)
    if p % 2 or p + 1 in ports:
        continue
    try:
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind(("127.0.0.1", p + 1))
        held.append(t)
    except OSError:
        continue
    ports.append(p)
print(*ports)
EOF
)

CAPS="application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"

"$SINK_BIN" "$SINK_RTPPROC" $((SINK_RTPPROC + 1)) "$SINK_RELAY" "$SINK_ECHO" >"$WORK/sink.txt" &
PIDS+=($!)

"$ECHO_BIN" "$ECHO_IN" 127.0.0.1 "$SINK_ECHO" &
ECHO_PID=$!
PIDS+=($ECHO_PID)

gst-launch-1.0 -q udpsrc address=127.0.0.1 port="$RELAY_IN" caps="$CAPS" ! rtpL24depay \
  ! audioconvert ! volume volume=0.5 ! audioconvert ! audio/x-raw,format=S24BE \
  ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 \
  ! udpsink host=127.0.0.1 port="$SINK_RELAY" sync=false async=false &
RELAY_PID=$!
PIDS+=($RELAY_PID)

mkdir "$WORK/store"
SCHED_PRIO=0 "$RTPPROC" -i 127.0.0.1 -p "$RTPPROC_IN" -I 127.0.0.1 -P "$SINK_RTPPROC" \
  -F S24_BE -t 96 -D "$WORK/store" -R -j "$JSON_PORT" 2>"$WORK/rtpproc.log" &
RTPPROC_PID=$!
PIDS+=($RTPPROC_PID)

sleep 1 # the receivers are up well before the stream starts
for pid in $ECHO_PID $RELAY_PID $RTPPROC_PID; do
  kill -0 "$pid" 2>/dev/null || { echo "a measured program did not start" >&2; cat "$WORK/rtpproc.log" >&2; exit 1; }
done

PACKETS=$(((WARMUP + SECONDS_MEASURED + 2) * 1000))
gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 samplesperbuffer=48 \
  num-buffers="$PACKETS" ! audio/x-raw,format=S24BE,rate=48000,channels=2 \
  ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 \
  ! multiudpsink clients="127.0.0.1:$RTPPROC_IN,127.0.0.1:$RELAY_IN,127.0.0.1:$ECHO_IN" &
PIDS+=($!)

# CPU time of all threads of a process in nanoseconds (the scheduler's own account).
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%d", total }'
}
now_ns() { date +%s%N; }

sleep "$WARMUP"
T0=$(now_ns)
declare -A START
for pid in $RTPPROC_PID $RELAY_PID $ECHO_PID; do START[$pid]=$(cpu_ns "$pid"); done
sleep "$SECONDS_MEASURED"
T1=$(now_ns)
declare -A END
for pid in $RTPPROC_PID $RELAY_PID $ECHO_PID; do END[$pid]=$(cpu_ns "$pid"); done

kill -INT "${PIDS[0]}" 2>/dev/null || true # the sink prints its counts
sleep 0.2

percent() {
  awk -v cpu=$((END[$1] - START[$1])) -v wall=$((T1 - T0)) 'BEGIN { printf "%6.2f", 100 * cpu / wall }'
}
echo "CPU per second of audio (percent of one core), ${SECONDS_MEASURED} s of 1 ms L24 stereo packets:"
echo "  rtpproc      $(percent "$RTPPROC_PID") %"
echo "  gst relay    $(percent "$RELAY_PID") %"
echo "  udp echo     $(percent "$ECHO_PID") %"
echo "Packets that reached the sink (rtpproc, its RTCP, relay, echo): $(cat "$WORK/sink.txt")"
