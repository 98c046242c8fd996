#!/usr/bin/env bash
# Raw-mode throughput of rtpproc: 60 s of float32 stereo at 48000 Hz through `rtpproc -r`,
# beside `cat` (the cost of just moving the bytes through the pipes) and ffmpeg applying a
# 0 dB volume to the same input, in one run. Prints each as seconds and times real time, the
# CPU seconds (user + system) of the contender alone when /usr/bin/time is there, and
# rtpproc's time against ffmpeg's. rtpproc's start-up and shutdown on an empty input are
# measured too: with a short input they are a large part of its time.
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
# Runs one contender on a source file (output counted by wc) and checks the count; sets
# elapsed (wall seconds) and cpu (the contender's user + system seconds, or "-").
elapsed=0
cpu=-
measure() {
  local name=$1 source=$2 expected=$3 start end out
  shift 3
  start=$(now)
  if [ -x /usr/bin/time ]; then
    out=$(/usr/bin/time -f '%U %S' -o "$work/cpu" "$@" <"$source" | wc -c)
    cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$work/cpu")
  else
    out=$("$@" <"$source" | wc -c)
  fi
  end=$(now)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  if [ "$out" -ne "$expected" ]; then
    echo "$name wrote $out bytes, not $expected" >&2
    exit 1
  fi
}

measure cat "$input" "$bytes" cat
t_cat=$elapsed c_cat=$cpu
measure rtpproc "$input" "$bytes" "$rtpproc" -r -D "$work" -j "$port" 2>"$work/rtpproc.log"
t_rtpproc=$elapsed c_rtpproc=$cpu
measure "rtpproc start-up" /dev/null 0 "$rtpproc" -r -D "$work" -j "$port" 2>>"$work/rtpproc.log"
t_start=$elapsed c_start=$cpu
measure ffmpeg "$input" "$bytes" ffmpeg -nostdin -loglevel error -f f32le -ar 48000 -ac 2 -i - \
  -af volume=0dB -f f32le -
t_ffmpeg=$elapsed c_ffmpeg=$cpu

echo "raw mode, $seconds s of float32 stereo at 48000 Hz ($bytes bytes), stdin to stdout"
printf '%-8s %10s %16s %8s\n' "" wall "" cpu
for row in "cat $t_cat $c_cat" "rtpproc $t_rtpproc $c_rtpproc" "ffmpeg $t_ffmpeg $c_ffmpeg"; do
  set -- $row
  awk -v n="$1" -v t="$2" -v c="$3" -v s="$seconds" \
    'BEGIN { printf "%-8s %8.3f s %10.0f x real time %6s s\n", n, t, s / t, c }'
done
printf 'rtpproc start-up and shutdown alone (empty input): %.3f s wall, %s s cpu\n' \
  "$t_start" "$c_start"
awk -v r="$t_rtpproc" -v f="$t_ffmpeg" 'BEGIN { printf "rtpproc / ffmpeg time: %.3f\n", r / f }'
