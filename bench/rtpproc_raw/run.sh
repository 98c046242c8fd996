#!/usr/bin/env bash
# Raw-mode throughput of rtpproc: 60 s of float32 stereo at 48000 Hz through `rtpproc -r`,
# beside `cat` (the cost of just moving the bytes through the pipes) and ffmpeg applying a
# 0 dB volume to the same input, in one run. Prints each as seconds and times real time, and
# rtpproc's time against ffmpeg's.
#
# Usage: run.sh [path/to/rtpproc] [control port]
#   defaults: build/rtpproc/rtpproc of this work tree, port 27999 (rtpproc always offers a
#   control port; it must be free)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
rtpproc="${1:-$root/build/rtpproc/rtpproc}"
port="${2:-27999}"
seconds=60
[ -x "$rtpproc" ] || { echo "no rtpproc at $rtpproc" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
input="$work/in.f32"
# Programme-like material: two sweeps with some noise, below full scale, so nothing is limited.
ffmpeg -nostdin -loglevel error -f lavfi \
  -i "aevalsrc=0.4*sin(2*PI*(100+300*t)*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*(150+200*t)*t)+0.1*(random(1)-0.5):s=48000:d=$seconds" \
  -f f32le -ac 2 -ar 48000 "$input"
bytes=$(stat -c %s "$input")
# Read once so that every contender finds it in the page cache.
cat "$input" >/dev/null

now() { date +%s.%N; }
# Runs one pipeline (input on stdin, output counted by wc); sets elapsed and checks the count.
elapsed=0
measure() {
  local name=$1 start end out
  shift
  start=$(now)
  out=$("$@" <"$input" | wc -c)
  end=$(now)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ "$out" -ne "$bytes" ]; then
    echo "$name wrote $out bytes, not $bytes" >&2
    exit 1
  fi
}

measure cat cat
t_cat=$elapsed
measure rtpproc "$rtpproc" -r -D "$work" -j "$port" 2>"$work/rtpproc.log"
t_rtpproc=$elapsed
measure ffmpeg ffmpeg -nostdin -loglevel error -f f32le -ar 48000 -ac 2 -i - -af volume=0dB \
  -f f32le -
t_ffmpeg=$elapsed

echo "raw mode, $seconds s of float32 stereo at 48000 Hz ($bytes bytes), stdin to stdout"
for row in "cat $t_cat" "rtpproc $t_rtpproc" "ffmpeg $t_ffmpeg"; do
  set -- $row
  awk -v n="$1" -v t="$2" -v s="$seconds" 'BEGIN { printf "%-8s %8.3f s %10.0f x real time\n", n, t, s / t }'
done
awk -v r="$t_rtpproc" -v f="$t_ffmpeg" 'BEGIN { printf "rtpproc / ffmpeg time: %.3f\n", r / f }'
