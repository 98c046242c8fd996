#!/usr/bin/python3
"""RTP benchmark of rtpproc beside a GStreamer relay and a bare C echo, fed the same streams.

Three programs receive the same live RTP streams (48 kHz stereo L24, one packet per ms per
stream) on loopback and send one stream back each; a sink notes when each of their packets
arrives:
  rtpproc     the whole path: receive, checks, convert, process, convert, send
  gst relay   udpsrc ! rtpL24depay ! audioconvert ! volume ! audioconvert ! rtpL24pay ! udpsink
  udp echo    a bare C recv/send loop, the floor

One stream to one of each, in phases separated by silence:
  start     1000 packets of 48 frames to freshly started programs: packets lost at stream start
  steady    SECONDS of 48-frame packets: CPU per packet (all threads of each process, as the
            scheduler accounts them), and packets lost
  stops     4000 packets; each program is stopped (SIGSTOP) for 100 ms three times
  resize    2000 packets of 96 frames: rtpproc builds a new processing instance for the size
Then STREAMS streams at once, each to a program of each kind of its own: a warm-up second, then
10 s of which the packets lost and the CPU per packet are counted.

rtpproc runs as deployed: with its web console and a state it saves. The samples carry their
own frame index, which rtpproc (at its default settings) and the echo pass unchanged: their
losses are counted in frames, whatever packet a frame leaves in; the relay's in packets.

With perf (linux-perf) on the machine, rtpproc's packet thread is traced during the start and
resize phases (its recvmsg calls): the longest time between two of them is the longest stall
of the packet thread while an instance is replaced.

Usage: bench/rtp_engine/rtp_bench.py [--build DIR] [--seconds N] [--streams N]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"
PAUSE_MS = 400


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def sleep_until(t):
    delay = (t - now_ns()) / 1e9
    if delay > 0:
        time.sleep(delay)


class Ports:
    """Free loopback ports, held until handed out; RTP ports even with the next one free."""

    def __init__(self):
        self.held = []

    def _bind(self, kind, port):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            return None
        self.held.append(s)
        return s

    def pair(self):
        while True:
            s = self._bind(socket.SOCK_DGRAM, 0)
            p = s.getsockname()[1]
            if p % 2 == 0 and p < 65534 and self._bind(socket.SOCK_DGRAM, p + 1):
                return p

    def udp(self):
        return self._bind(socket.SOCK_DGRAM, 0).getsockname()[1]

    def tcp(self):
        return self._bind(socket.SOCK_STREAM, 0).getsockname()[1]

    def release(self):
        for s in self.held:
            s.close()
        self.held = []


def cpu_ns(pid):
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total


def tool(build, work, name):
    built = os.path.join(build, "bench", "rtp_engine", "rtp_bench_" + name)
    if os.access(built, os.X_OK):
        return built
    out = os.path.join(work, name)
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(ROOT, "bench", "rtp_engine", name + ".c")],
                   check=True)
    return out


class Programs:
    """One program of each kind per stream, each sending to a sink port of its own."""

    def __init__(self, build, work, tools, ports, count):
        self.procs = []
        self.kinds = {"rtpproc": [], "relay": [], "echo": []}
        self.inputs = []
        self.sink_ports = {"rtpproc": [], "relay": [], "echo": []}
        self.rtcp_sink_ports = []
        plan = []
        for i in range(count):
            rtp_in, relay_in, echo_in = ports.pair(), ports.udp(), ports.udp()
            sink_rtp = ports.pair()
            sink_relay, sink_echo, json = ports.udp(), ports.udp(), ports.tcp()
            web = ports.tcp()
            plan.append((i, rtp_in, relay_in, echo_in, sink_rtp, sink_relay, sink_echo, json, web))
            self.inputs.append((rtp_in, relay_in, echo_in))
            self.sink_ports["rtpproc"].append(sink_rtp)
            self.sink_ports["relay"].append(sink_relay)
            self.sink_ports["echo"].append(sink_echo)
            self.rtcp_sink_ports.append(sink_rtp + 1)
        self.plan = plan
        self.build, self.work, self.tools = build, work, tools

    def start(self):
        env = dict(os.environ, SCHED_PRIO="0")
        rtpproc = os.path.join(self.build, "rtpproc", "rtpproc")
        for (i, rtp_in, relay_in, echo_in, sink_rtp, sink_relay, sink_echo, json, web) in self.plan:
            store = os.path.join(self.work, f"store{i}")
            os.makedirs(store, exist_ok=True)
            log = open(os.path.join(self.work, f"rtpproc{i}.log"), "w")
            p = subprocess.Popen([rtpproc, "-i", "127.0.0.1", "-p", str(rtp_in), "-I", "127.0.0.1",
                                  "-P", str(sink_rtp), "-F", "S24_BE", "-t", "96", "-D", store,
                                  "-j", str(json), "-w", str(web)], env=env, stderr=log,
                                 stdout=subprocess.DEVNULL)
            self.kinds["rtpproc"].append(p)
            p = subprocess.Popen(
                ["gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", f"port={relay_in}",
                 f"caps={CAPS}", "!", "rtpL24depay", "!", "audioconvert", "!", "volume",
                 "volume=0.5", "!", "audioconvert", "!", "audio/x-raw,format=S24BE", "!",
                 "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                 "host=127.0.0.1", f"port={sink_relay}", "sync=false", "async=false"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.kinds["relay"].append(p)
            p = subprocess.Popen([self.tools["udp_echo"], str(echo_in), "127.0.0.1",
                                  str(sink_echo)])
            self.kinds["echo"].append(p)
        self.procs = [p for kind in self.kinds.values() for p in kind]

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.time() + 10
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def cpu(self):
        return {kind: sum(cpu_ns(p.pid) for p in procs) for kind, procs in self.kinds.items()}


class Sink:
    def __init__(self, tools, work, ports):
        self.ready = os.path.join(work, "sink-ready")
        self.out = open(os.path.join(work, "sink.txt"), "w+")
        self.proc = subprocess.Popen(realtime() + [tools["rtp_sink"], self.ready] +
                                     [str(p) for p in ports], stdout=self.out)
        deadline = time.time() + 10
        while not os.path.exists(self.ready):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the sink did not start")
            time.sleep(0.01)

    def arrivals(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        self.out.seek(0)
        result = {}
        for line in self.out:
            fields = line.split()
            if fields:
                result[int(fields[0])] = [tuple(int(v) for v in x.split(",")) for x in fields[1:]]
        return result


def count_in(arrivals, begin, end):
    return sum(1 for (t, _, _) in arrivals if begin <= t < end)


# The sender's samples: ((frame * 97) mod 4000000) - 2000000, the same on every frame's two
# channels; 97 has an inverse modulo 4000000, so a sample tells its frame.
INVERSE_97 = pow(97, -1, 4000000)


def frames_in(arrivals, first, end):
    """Frames of [first, end) that arrived, by the index each packet's first sample carries."""
    got = 0
    for (_, sample, length) in arrivals:
        start = ((sample + 2000000) * INVERSE_97) % 4000000
        count = length // 6
        got += max(0, min(end, start + count) - max(first, start))
    return got


class StallTrace:
    """The recvmsg calls of rtpproc's packet thread, through perf, with their times."""

    def __init__(self, work, pid, name):
        self.data = os.path.join(work, f"perf-{pid}-{name}.data")
        self.proc = None
        if shutil.which("perf") is None:
            return
        self.proc = subprocess.Popen(["perf", "record", "-q", "-k", "monotonic", "-e", "syscalls:sys_enter_recvmsg",
                                      "-t", str(pid), "-o", self.data],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def calls(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        # Recorded on the monotonic clock (-k), the clock of the sender and the sink.
        out = subprocess.run(["perf", "script", "-F", "time", "--ns", "-i", self.data],
                             capture_output=True, text=True)
        times = []
        for line in out.stdout.split():
            try:
                times.append(int(round(float(line.rstrip(":")) * 1e9)))
            except ValueError:
                pass
        return times


def cpu_slices(programs, begin, end, streams=1):
    """CPU microseconds per packet of each kind over [begin, end), taken second by second:
    the median of the seconds for each kind, and the median of rtpproc's and the relay's
    ratio to the echo in the same second. Busy neighbours on the machine make single seconds
    stray; the medians keep them out."""
    sleep_until(begin)
    samples = [(now_ns(), programs.cpu())]
    while samples[-1][0] + 1_000_000_000 <= end:
        sleep_until(samples[-1][0] + 1_000_000_000)
        samples.append((now_ns(), programs.cpu()))
    per_packet = {kind: [] for kind in ("rtpproc", "relay", "echo")}
    for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
        packets = streams * (t1 - t0) / 1e6
        for kind in per_packet:
            per_packet[kind].append((c1[kind] - c0[kind]) / packets / 1000.0)
    result = {kind: statistics.median(values) for kind, values in per_packet.items()}
    for kind in ("rtpproc", "relay"):
        result[kind + " ratio"] = statistics.median(
            a / b for a, b in zip(per_packet[kind], per_packet["echo"]))
    result["echo ratio"] = 1.0
    return result


def count_syscalls(pid, seconds):
    """System calls per packet of the packet thread (the main thread) over some seconds of a
    1 ms stream, through perf; None without it."""
    if shutil.which("perf") is None:
        return None
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-t", str(pid),
                          "--", "sleep", str(seconds)], capture_output=True, text=True)
    for line in out.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and "raw_syscalls:sys_enter" in fields[2]:
            try:
                return int(fields[0]) / (seconds * 1000.0)
            except ValueError:
                return None
    return None


def gap_after(times, sent):
    """Time from the first read at or after a packet was sent to the read that follows it."""
    later = [t for t in times if t >= sent]
    return later[1] - later[0] if len(later) >= 2 else None


def longest_gap(times, begin, end):
    """The longest time between two of the times within [begin, end)."""
    inside = [t for t in times if begin <= t < end]
    if len(inside) < 2:
        return None
    return max(b - a for a, b in zip(inside, inside[1:]))


def realtime():
    """The sender and the sink run ahead of the measured programs where the system lets them,
    so that a busy machine delays the programs rather than the stream or its count."""
    if os.geteuid() == 0 and shutil.which("chrt"):
        return ["chrt", "-f", "50"]
    return []


def run_sender(tools, phases, streams, start):
    spec = ",".join(f"{n}:{f}:{pause}" for (n, f, pause) in phases)
    args = [tools["rtp_sender"], str(start), spec] + [",".join(str(p) for p in s) for s in streams]
    return subprocess.Popen(realtime() + args, stdout=subprocess.PIPE, text=True)


def sender_lateness(sender):
    out, _ = sender.communicate()
    try:
        return int(out.split()[-1]) / 1000.0
    except (ValueError, IndexError):
        return None


def single_stream(build, work, tools, seconds):
    ports = Ports()
    programs = Programs(build, work, tools, ports, 1)
    sink_ports = [programs.sink_ports[k][0] for k in ("rtpproc", "relay", "echo")]
    sink_ports += programs.rtcp_sink_ports
    ports.release()
    sink = Sink(tools, work, sink_ports)
    programs.start()
    time.sleep(1.5)  # the receivers are up well before the stream starts
    if not programs.alive():
        raise RuntimeError("a measured program did not start; see " + work)
    rtpproc_pid = programs.kinds["rtpproc"][0].pid
    traces = [StallTrace(work, rtpproc_pid, "start")]
    time.sleep(1.0)

    steady = seconds * 1000
    # The last phase is followed by a few packets that only push out what waits in a FIFO.
    # perf traces rtpproc only during the start and the resize phases (it costs rtpproc CPU):
    # the silence before the resize leaves it time to attach again.
    phases = [(1000, 48, PAUSE_MS), (steady, 48, PAUSE_MS), (4000, 48, 2000),
              (2000, 96, PAUSE_MS), (50, 48, PAUSE_MS)]
    start = now_ns() + 300_000_000
    begins = [start]
    for (n, _, pause) in phases:
        begins.append(begins[-1] + (n + pause) * 1_000_000)
    sender = run_sender(tools, phases, [programs.inputs[0]], start)

    sleep_until(begins[1])
    start_calls = traces[0].calls()
    # CPU over the steady phase, without its first half second and its last six, in which
    # the system calls are counted.
    cpu = cpu_slices(programs, begins[1] + 500_000_000, begins[1] + (steady - 6000) * 1_000_000)
    syscalls = count_syscalls(rtpproc_pid, 5)

    # Three stops of 100 ms, one second apart.
    for k in range(3):
        sleep_until(begins[2] + (500 + 1000 * k) * 1_000_000)
        for p in programs.procs:
            os.kill(p.pid, signal.SIGSTOP)
        time.sleep(0.1)
        for p in programs.procs:
            os.kill(p.pid, signal.SIGCONT)
    sleep_until(begins[3] - 1_500_000_000)
    traces.append(StallTrace(work, rtpproc_pid, "resize"))
    sleep_until(begins[4])
    resize_calls = traces[1].calls()
    late = sender_lateness(sender)
    programs.stop()
    arrivals = sink.arrivals()

    first_frames = [0]
    for (n, frames, _) in phases:
        first_frames.append(first_frames[-1] + n * frames)

    def lost(kind, phase):
        n, frames, _ = phases[phase]
        received = arrivals.get(programs.sink_ports[kind][0], [])
        if kind == "relay":
            return n * frames // 48 - count_in(received, begins[phase], begins[phase + 1])
        got = frames_in(received, first_frames[phase], first_frames[phase + 1])
        return (n * frames - got) // frames

    result = {"cpu": cpu, "lost": {}, "late": late, "syscalls": syscalls}
    for kind in ("rtpproc", "relay", "echo"):
        result["lost"][kind] = {name: lost(kind, i)
                                for i, name in enumerate(("start", "steady", "stops", "resize"))}
    rtpproc_arrivals = arrivals.get(programs.sink_ports["rtpproc"][0], [])
    result["stall"] = None
    if start_calls and resize_calls:
        first_output = min([t for (t, _, _) in rtpproc_arrivals] or [begins[0]])
        # The instance is rebuilt on the first packet of the stream and on the 21st of the
        # new size: the stall is the time the packet thread takes before it reads again after
        # the read that took that packet. Beside them, the longest gap of a steady stretch.
        result["stall"] = {
            "start": gap_after(start_calls, begins[0]),
            "start longest": longest_gap(start_calls, begins[0] + 100_000_000, begins[1]),
            "resize": gap_after(resize_calls, begins[3] + 20_000_000),
            "resize longest": longest_gap(resize_calls, begins[3], begins[4]),
            "first output after": first_output - begins[0],
        }
    return result


def many_streams(build, work, tools, count):
    ports = Ports()
    programs = Programs(build, work, tools, ports, count)
    sink_ports = [p for k in ("rtpproc", "relay", "echo") for p in programs.sink_ports[k]]
    sink_ports += programs.rtcp_sink_ports
    ports.release()
    sink = Sink(tools, work, sink_ports)
    programs.start()
    time.sleep(3)
    if not programs.alive():
        raise RuntimeError("a measured program did not start; see " + work)
    phases = [(1000, 48, PAUSE_MS), (10000, 48, PAUSE_MS), (50, 48, PAUSE_MS)]
    start = now_ns() + 300_000_000
    begins = [start, start + (1000 + PAUSE_MS) * 1_000_000]
    begins.append(begins[1] + (10000 + PAUSE_MS) * 1_000_000)
    sender = run_sender(tools, phases, programs.inputs, start)
    cpu = cpu_slices(programs, begins[1] + 500_000_000, begins[1] + 9_500_000_000, count)
    late = sender_lateness(sender)
    programs.stop()
    arrivals = sink.arrivals()
    result = {"cpu": cpu, "lost": {}, "late": late}
    for kind in ("rtpproc", "relay", "echo"):
        if kind == "relay":
            got = sum(count_in(arrivals.get(p, []), begins[1], begins[2])
                      for p in programs.sink_ports[kind])
        else:
            got = sum(frames_in(arrivals.get(p, []), 1000 * 48, 11000 * 48)
                      for p in programs.sink_ports[kind]) // 48
        result["lost"][kind] = count * 10000 - got
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--streams", type=int, default=16)
    args = parser.parse_args()
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    if not os.access(os.path.join(build, "rtpproc", "rtpproc"), os.X_OK):
        sys.exit(f"no rtpproc in {build}: build it first")
    for needed in ("gst-launch-1.0", "cc"):
        if shutil.which(needed) is None:
            sys.exit(f"{needed} is needed")
    work = tempfile.mkdtemp(prefix="rtp-bench.")
    try:
        tools = {name: tool(build, work, name) for name in ("udp_echo", "rtp_sink", "rtp_sender")}
        single = single_stream(build, work, tools, args.seconds)
        many = many_streams(build, work, tools, args.streams)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    kinds = (("rtpproc", "rtpproc"), ("relay", "gst relay"), ("echo", "udp echo"))
    print(f"One stream of 1 ms L24 stereo packets ({args.seconds} s steady; CPU: medians of"
          " its seconds):")
    print("                CPU us/packet  x echo   lost: start  steady  3 stops of 100 ms  resize")
    for kind, name in kinds:
        lost = single["lost"][kind]
        print(f"  {name:<12} {single['cpu'][kind]:10.2f}  {single['cpu'][kind + ' ratio']:8.2f}"
              f"  {lost['start']:11d} {lost['steady']:7d} {lost['stops']:18d} {lost['resize']:7d}")
    print(f"{args.streams} streams at once, 10 s each (after a warm-up second):")
    print("                CPU us/packet  x echo   lost")
    for kind, name in kinds:
        print(f"  {name:<12} {many['cpu'][kind]:10.2f}  {many['cpu'][kind + ' ratio']:8.2f}"
              f"  {many['lost'][kind]:5d}")
    if single["syscalls"] is not None:
        print(f"rtpproc's packet thread: {single['syscalls']:.2f} system calls per packet")
    print(f"Sender's longest delay: {single['late']} ms (one stream), {many['late']} ms"
          f" ({args.streams} streams)")
    stall = single["stall"]
    if stall is None:
        print("rtpproc's packet thread: not traced (perf is missing)")
    else:
        def ms(ns):
            return "-" if ns is None else f"{ns / 1e6:.1f} ms"
        print("rtpproc's packet thread, time from a read to the next while a new instance is made:")
        print(f"  stream start (instance for 48 frames)  {ms(stall['start'])}")
        print(f"  size change (instance for 96 frames)   {ms(stall['resize'])}")
        print(f"  longest in the rest of the start phase {ms(stall['start longest'])}")
        print(f"  longest in the resize phase            {ms(stall['resize longest'])}")
        print(f"  first processed packet out after       {ms(stall['first output after'])}")


if __name__ == "__main__":
    main()
