#!/usr/bin/python3
"""RTP benchmark of rtpproc beside a GStreamer relay and a bare C echo, fed the same streams.

Each kind of program receives the same live RTP streams (48 kHz stereo L24, 48-frame packets,
one a millisecond per stream) on loopback and sends each stream back; a sink notes when each
of their packets arrives and which frames it holds:
  rtpproc     the whole path: receive, checks, convert, process, convert, send
  baseline    another rtpproc build, with --baseline (for a before/after in the same run)
  gst relay   udpsrc ! rtpL24depay ! audioconvert ! volume ! audioconvert ! rtpL24pay ! udpsink
  udp echo    a bare C recv/send loop, the floor
Every frame carries its index (rtpproc at its default settings and the echo pass it unchanged,
the relay doubles it), so each frame is followed from the sender to the sink.

Fresh starts: for each stream count, ROUNDS times, one program of each kind per stream is
started afresh (rtpproc as deployed: no -f, with its web console and a state it saves,
SCHED_PRIO=0), then each stream sends
  SECONDS s of packets (CPU per packet, counted over its whole seconds but the first),
  1000 more packets in which every 50th is sent twice (a network duplicate),
  a pause, then 1000 packets from a restarted sender (new SSRC, sequence and timestamp),
  and a last pause.
Per kind, over all rounds:
  CPU us/packet  CPU time of all the kind's processes (every thread, as the scheduler accounts
                 it) per packet it sent out, median of the seconds; x echo is the median of the
                 ratios to the echo's CPU in the same second (side by side) or round (in turn)
  latency        per frame, from the send of the packet that carried it in to the arrival of
                 the packet that carried it out: p50 and p99
  lost           frames that never came out
  dup            frames that came out more than once
  held           frames of a stream that were not out 300 ms after its last packet (rtpproc
                 ends a stream after 250 ms of silence)
  stale          frames of the first stream that came out after the restarted sender's first
                 packet
  slow starts    streams whose latency p50 exceeds the echo's in the same round by 50 us
and rtpproc's packet thread alone, beside all its threads.

What the figures depend on:
  pacing   A paced sender (one packet a ms, the default) wakes every program for every packet,
           and on a machine where a wake-up is dear (a virtual machine: tens of microseconds)
           that cost, the same for every kind, is most of each packet's: the ratios come out
           near 1. With --burst N the sender sends N packets at once every N ms (the same
           rate): the programs find packets waiting and the wake-ups are shared out, so the
           figures show each kind's own work per packet. A loaded machine does the same.
  together Side by side (the default) the kinds get each packet in turn, a third of a ms
           apart, in an order that turns with each packet, and are measured in the same
           seconds; with --in-turn each kind runs alone in its round, in an order that turns
           from round to round. Side by side the kinds share the machine: once it cannot carry
           them all, the one that falls behind reads its packets in bursts and looks cheaper.
  threads  All of a kind's threads count: rtpproc's other threads (web console, control port,
           log drain) wake now and then whatever the stream does.
The sender and the sink run at a real-time priority where the system allows it, so that a busy
machine delays the programs rather than the stream or its record.

With --timing, single streams of 24-frame packets (the engine's chunk 48 holds every other
packet's frames) through rtpproc with its limiter set low (a processing with memory), each
freshly started, once steady and once with the sender pausing 5 ms every 201 packets (the
timestamps run on: the packets are only late): the frames, after the first half second, that
differ between two steady runs and between a steady and a late run (the processing must make
the same of the same samples), and the starts that logged an ERROR line.

With --recovery, one more single-stream run shows what rtpproc keeps under stress: packets lost
at stream start, under three stops of 100 ms (SIGSTOP) and at a size change to 96 frames, its
system calls per packet and, with perf (linux-perf), the longest time its packet thread did not
read while an instance was replaced.

Usage: taskset -c CPUS bench/rtp_engine/rtp_bench.py [--build DIR] [--rtpproc PATH]
         [--baseline PATH] [--streams 1,16,64] [--rounds N] [--seconds N] [--burst N]
         [--in-turn] [--without-relay] [--peer-cpus CPUS] [--timing] [--recovery]
         [-- RTPPROC OPTIONS]
"""

import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CAPS = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96"
FRAMES = 48
PAUSE_MS = 400
HELD_AFTER_NS = 300_000_000  # rtpproc ends a stream after 250 ms of silence
SLOW_START_NS = 50_000
RESTART_FRAME_JUMP = 1 << 20  # the sender's frame index jumps so at a restart
# The sender's samples: ((frame * 97) mod 4000000) - 2000000, the same on every frame's two
# channels; 97 has an inverse modulo 4000000, so a sample tells its frame.
INDEX_MODULUS = 4000000
INVERSE_97 = pow(97, -1, INDEX_MODULUS)
SENDER_RECORD = np.dtype([("time", "<i8"), ("frame", "<u4"), ("port", "<u2"), ("frames", "<u2")])
SINK_RECORD = np.dtype([("time", "<i8"), ("first", "<i4"), ("last", "<i4"), ("length", "<i4"),
                        ("unused", "<i4")])
NO_ARRIVALS = np.zeros(0, SINK_RECORD)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def sleep_until(t):
    delay = (t - now_ns()) / 1e9
    if delay > 0:
        time.sleep(delay)


class Ports:
    """Free ports, held until handed out; RTP ports even with the next one free. They are drawn
    below the system's range of ephemeral ports, so that no connection of another program on
    the machine takes one of them before the measured programs bind it."""

    def __init__(self):
        self.held = []
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            self.top = int(f.read().split()[0])
        self.next = random.randrange(10000, self.top - 1000)

    def _bind(self, kind, port):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("", port))
        except OSError:
            s.close()
            return False
        self.held.append(s)
        return True

    def _candidate(self, step):
        port = self.next
        self.next += step
        if self.next >= self.top - 2:
            self.next = 10000
        return port

    def pair(self):
        while True:
            p = self._candidate(2) & ~1
            if self._bind(socket.SOCK_DGRAM, p) and self._bind(socket.SOCK_DGRAM, p + 1):
                return p

    def udp(self):
        while True:
            p = self._candidate(1)
            if self._bind(socket.SOCK_DGRAM, p):
                return p

    def tcp(self):
        while True:
            p = self._candidate(1)
            if self._bind(socket.SOCK_STREAM, p):
                return p

    def release(self):
        for s in self.held:
            s.close()
        self.held = []


def task_times(pid):
    """CPU nanoseconds of each thread of a process, by thread id."""
    times = {}
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    times[int(task)] = int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return times


def bound_udp_ports():
    ports = set()
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            ports.add(int(line.split()[1].split(":")[1], 16))
    return ports


def tool(build, work, name):
    built = os.path.join(build, "bench", "rtp_engine", "rtp_bench_" + name)
    if os.access(built, os.X_OK):
        return built
    out = os.path.join(work, name)
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(ROOT, "bench", "rtp_engine", name + ".c")],
                   check=True)
    return out


PEER_CPUS = None  # --peer-cpus


def realtime():
    """The sender and the sink run ahead of the measured programs where the system lets them,
    and on processors of their own when given some."""
    prefix = ["taskset", "-c", PEER_CPUS] if PEER_CPUS else []
    if os.geteuid() == 0 and shutil.which("chrt"):
        prefix += ["chrt", "-f", "50"]
    return prefix


class Kind:
    """One kind of measured program: how to start one for a stream, and how it marks frames."""

    def __init__(self, name, label, rtpproc=None, scale=1):
        self.name, self.label, self.rtpproc, self.scale = name, label, rtpproc, scale

    def ports(self, ports):
        """The ports one program of this kind needs: input, sink (and for rtpproc its RTCP
        sink next to it, the control port and the web console's)."""
        if self.rtpproc:
            return {"in": ports.pair(), "sink": ports.pair(), "json": ports.tcp(),
                    "web": ports.tcp()}
        return {"in": ports.udp(), "sink": ports.udp()}

    def start(self, p, work, tools, index, extra):
        if self.rtpproc:
            store = os.path.join(work, f"{self.name}-store{index}")
            os.makedirs(store, exist_ok=True)
            log = open(os.path.join(work, f"{self.name}{index}.log"), "a")
            return subprocess.Popen(
                [self.rtpproc, "-i", "127.0.0.1", "-p", str(p["in"]), "-I", "127.0.0.1", "-P",
                 str(p["sink"]), "-F", "S24_BE", "-t", "96", "-D", store, "-j", str(p["json"]),
                 "-w", str(p["web"])] + extra,
                env=dict(os.environ, SCHED_PRIO="0"), stderr=log, stdout=subprocess.DEVNULL)
        if self.name == "relay":
            return subprocess.Popen(
                ["gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", f"port={p['in']}",
                 f"caps={CAPS}", "!", "rtpL24depay", "!", "audioconvert", "!", "volume",
                 f"volume={self.scale}", "!", "audioconvert", "!", "audio/x-raw,format=S24BE",
                 "!", "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!",
                 "udpsink", "host=127.0.0.1", f"port={p['sink']}", "sync=false", "async=false"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.Popen([tools["udp_echo"], str(p["in"]), "127.0.0.1", str(p["sink"])])


class Programs:
    """One program of each kind given per stream, each sending to a sink port of its own."""

    def __init__(self, kinds, work, tools, ports, count, extra):
        self.kinds, self.work, self.tools, self.extra = kinds, work, tools, extra
        self.plan = [{k.name: k.ports(ports) for k in kinds} for _ in range(count)]
        self.procs = {k.name: [] for k in kinds}

    def sink_ports(self, kind):
        return [stream[kind]["sink"] for stream in self.plan]

    def all_sink_ports(self):
        ports = []
        for k in self.kinds:
            ports += self.sink_ports(k.name)
            if k.rtpproc:
                ports += [p + 1 for p in self.sink_ports(k.name)]  # its RTCP
        return ports

    def inputs(self):
        """Per stream, the input port of each kind, in the order of the kinds."""
        return [[stream[k.name]["in"] for k in self.kinds] for stream in self.plan]

    def start(self):
        for k in self.kinds:
            for i, stream in enumerate(self.plan):
                self.procs[k.name].append(k.start(stream[k.name], self.work, self.tools, i,
                                                  self.extra))
        # Every program is ready once its input port is bound.
        wanted = {stream[k.name]["in"] for stream in self.plan for k in self.kinds}
        deadline = time.time() + 120
        while not wanted <= bound_udp_ports():
            if time.time() > deadline or not self.alive():
                raise RuntimeError("a measured program did not start; see " + self.work)
            time.sleep(0.05)

    def all(self):
        return [p for procs in self.procs.values() for p in procs]

    def alive(self):
        return all(p.poll() is None for p in self.all())

    def stop(self):
        for p in self.all():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.time() + 20
        for p in self.all():
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def cpu(self):
        """CPU nanoseconds per kind: all threads, and the main threads alone."""
        result = {}
        for name, procs in self.procs.items():
            total = main = 0
            for p in procs:
                times = task_times(p.pid)
                total += sum(times.values())
                main += times.get(p.pid, 0)
            result[name] = (total, main)
        return result


class Sink:
    def __init__(self, tools, work, ports):
        self.ready = os.path.join(work, "sink-ready")
        if os.path.exists(self.ready):
            os.unlink(self.ready)
        self.path = os.path.join(work, "sink.bin")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(realtime() + [tools["rtp_sink"], self.ready] +
                                     [str(p) for p in ports], stdout=self.out)
        deadline = time.time() + 10
        while not os.path.exists(self.ready):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the sink did not start")
            time.sleep(0.01)

    def arrivals(self):
        """Datagrams by port: a record array of time, first and last sample, length."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(60)
        self.out.close()
        data = np.fromfile(self.path, dtype=np.uint8)
        result = {}
        at = 0
        while at < len(data):
            port, count = np.frombuffer(data[at:at + 8].tobytes(), dtype="<u4")
            at += 8
            size = int(count) * SINK_RECORD.itemsize
            result[int(port)] = np.frombuffer(data[at:at + size].tobytes(), dtype=SINK_RECORD)
            at += size
        os.unlink(self.path)
        return result


def run_sender(tools, phases, streams, start, log=None, burst=1):
    spec = ",".join(":".join(str(v) for v in phase) for phase in phases)
    args = [tools["rtp_sender"]] + (["-l", log] if log else []) + ["-b", str(burst)]
    args += [str(start), spec] + [",".join(str(p) for p in s) for s in streams]
    return subprocess.Popen(realtime() + args, stdout=subprocess.PIPE, text=True)


def sender_lateness(sender):
    out, _ = sender.communicate()
    try:
        return int(out.split()[-1]) / 1000.0
    except (ValueError, IndexError):
        return None


def frame_index(samples, scale):
    return ((samples // scale + 2000000) * INVERSE_97) % INDEX_MODULUS


def out_frames(arrivals, scale, last_of_first_stream):
    """Each frame that came out and when: (index, time) arrays, in arrival order. A packet whose
    first and last frames are further apart than its length holds the end of one stream and
    the start of the next: its frames are split at the first stream's end."""
    data = arrivals[arrivals["length"] > 0]
    if len(data) == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    counts = (data["length"] // 6).astype(np.int64)
    first = frame_index(data["first"].astype(np.int64), scale)
    last = frame_index(data["last"].astype(np.int64), scale)
    starts = np.cumsum(counts) - counts
    index = np.repeat(first, counts) + (np.arange(counts.sum()) - np.repeat(starts, counts))
    for m in np.nonzero(last - first + 1 != counts)[0]:
        # The frames past the first stream's end count back from the packet's last frame.
        run = index[starts[m]:starts[m] + counts[m]]
        tail = run > last_of_first_stream
        k = int(tail.sum())
        if k:
            run[tail] = last[m] - k + 1 + np.arange(k)
    return index, np.repeat(data["time"], counts)


def analyse_stream(arrivals, sent, scale, spans):
    """Figures of one stream of one program. spans: (first frame, end frame, last send time)
    of each of the stream's parts (before and after the restart), the first one first."""
    index, times = out_frames(arrivals, scale, spans[0][1] - 1)
    result = {"lost": 0, "dup": 0, "held": 0, "stale": 0, "latency": []}
    restart_sent = sent["time"][sent["frame"] >= spans[1][0]].min()
    for n, (begin, end, last_sent) in enumerate(spans):
        inside = (index >= begin) & (index < end)
        offsets = index[inside] - begin
        at = times[inside]
        count = np.bincount(offsets, minlength=end - begin)
        # The sink notes datagrams in the order they came: a frame's first note is its first.
        first_time = np.full(end - begin, np.iinfo(np.int64).max)
        seen, first_of = np.unique(offsets, return_index=True)
        first_time[seen] = at[first_of]
        result["lost"] += int((count == 0).sum())
        result["dup"] += int(np.maximum(count - 1, 0).sum())
        result["held"] += int((first_time > last_sent + HELD_AFTER_NS).sum())
        if n == 0:
            result["stale"] += int((at > restart_sent).sum())
        # The send time of each frame: that of the (first) packet that carried it.
        part = sent[(sent["frame"] >= begin) & (sent["frame"] < end)]
        order = np.argsort(part["frame"], kind="stable")
        starts, first_sent = np.unique(part["frame"][order], return_index=True)
        send_times = part["time"][order][first_sent]
        came = count > 0
        which = np.searchsorted(starts, np.arange(begin, end)[came], side="right") - 1
        result["latency"].append(first_time[came] - send_times[which])
    result["latency"] = np.concatenate(result["latency"])
    return result


def run_pass(kinds, work, tools, streams, seconds, extra, burst):
    """Freshly started programs of the kinds given, one per stream and kind, fed the fresh-start
    phases. Per kind: the CPU per packet of each second, of all threads and of the main threads,
    and each stream's figures; and the sender's longest delay."""
    steady = seconds * 1000
    phases = [(steady, FRAMES, 0, ""), (1000, FRAMES, PAUSE_MS, "d"),
              (1000, FRAMES, PAUSE_MS, "r")]
    ports = Ports()
    programs = Programs(kinds, work, tools, ports, streams, extra)
    ports.release()
    sink = Sink(tools, work, programs.all_sink_ports())
    log = os.path.join(work, "sent.bin")
    try:
        programs.start()
        start = now_ns() + 300_000_000
        sender = run_sender(tools, phases, programs.inputs(), start, log, burst)
        # CPU second by second over the steady packets, without the first second.
        samples = []
        t = start + 1_000_000_000
        while t + 1_000_000_000 <= start + steady * 1_000_000:
            sleep_until(t)
            samples.append((now_ns(), programs.cpu()))
            t += 1_000_000_000
        late = sender_lateness(sender)
    finally:
        programs.stop()
        arrivals = sink.arrivals()
    sent = np.fromfile(log, dtype=SENDER_RECORD)
    os.unlink(log)

    first_end = (steady + 1000) * FRAMES
    second_begin = first_end + RESTART_FRAME_JUMP
    result = {}
    for k in kinds:
        # A program that cannot keep up handles fewer packets than were sent: its CPU is divided
        # by the packets it sent out in the same second (one for each packet in, for all kinds
        # at 48 frames a packet).
        out = np.sort(np.concatenate([arrivals.get(p, NO_ARRIVALS)
                                      for p in programs.sink_ports(k.name)])["time"])
        cpu, main = [], []
        for (t0, c0), (t1, c1) in zip(samples, samples[1:]):
            packets = max(1, np.searchsorted(out, t1) - np.searchsorted(out, t0))
            cpu.append((c1[k.name][0] - c0[k.name][0]) / packets / 1000.0)
            main.append((c1[k.name][1] - c0[k.name][1]) / packets / 1000.0)
        figures = []
        for stream in programs.plan:
            mine = sent[sent["port"] == stream[k.name]["in"]]
            restart = mine["frame"] >= second_begin
            spans = [(0, first_end, mine["time"][~restart].max()),
                     (second_begin, second_begin + 1000 * FRAMES, mine["time"][restart].max())]
            figures.append(analyse_stream(arrivals.get(stream[k.name]["sink"], NO_ARRIVALS), mine,
                                          k.scale, spans))
        result[k.name] = {"cpu": cpu, "main": main, "streams": figures}
    return result, late


def fresh_starts(kinds, work, tools, streams, rounds, seconds, extra, burst, in_turn):
    """The fresh-start rounds for one stream count; figures per kind."""
    totals = {k.name: {"lost": 0, "dup": 0, "held": 0, "stale": 0, "latency": [], "cpu": [],
                       "ratio": [], "main": [], "slow": 0} for k in kinds}
    late = []
    for r in range(rounds):
        turned = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
        passes = [[k] for k in turned] if in_turn else [kinds]
        got = {}
        for pass_kinds in passes:
            result, lateness = run_pass(pass_kinds, work, tools, streams, seconds, extra, burst)
            got.update(result)
            late.append(lateness)
        for k in kinds:
            t, g = totals[k.name], got[k.name]
            t["cpu"] += g["cpu"]
            t["main"] += g["main"]
            if in_turn:
                t["ratio"].append(statistics.median(g["cpu"]) /
                                  statistics.median(got["echo"]["cpu"]))
            else:
                t["ratio"] += [a / b for a, b in zip(g["cpu"], got["echo"]["cpu"]) if b > 0]
            for figures in g["streams"]:
                for key in ("lost", "dup", "held", "stale"):
                    t[key] += figures[key]
                t["latency"].append(figures["latency"])

        def p50(kind, i):
            latency = got[kind]["streams"][i]["latency"]
            return np.median(latency) if len(latency) else None
        for i in range(streams):
            echo = p50("echo", i)
            for k in kinds:
                mine = p50(k.name, i)
                if k.name != "echo" and (mine is None or
                                         (echo is not None and mine > echo + SLOW_START_NS)):
                    totals[k.name]["slow"] += 1
        shown = [p50("rtpproc", i) for i in range(min(streams, 8))]
        print(f"  {streams} stream(s), round {r + 1} of {rounds}: rtpproc latency p50 "
              + " ".join(f"{p / 1000:.0f}" if p is not None else "-" for p in shown)
              + (" ..." if streams > 8 else "") + " us", file=sys.stderr)
    for k in kinds:
        t = totals[k.name]
        latency = np.concatenate(t.pop("latency"))
        t["p50"] = float(np.percentile(latency, 50)) / 1000.0 if len(latency) else float("nan")
        t["p99"] = float(np.percentile(latency, 99)) / 1000.0 if len(latency) else float("nan")
    totals["late"] = max((x for x in late if x is not None), default=None)
    totals["starts"] = streams * rounds
    return totals


def print_fresh_starts(kinds, streams, rounds, seconds, burst, in_turn, figures):
    how = "kinds in turn" if in_turn else "kinds side by side"
    pacing = "one packet a ms" if burst == 1 else f"{burst} packets every {burst} ms"
    print(f"{streams} stream(s), {rounds} fresh starts, {seconds} s steady each, {how},"
          f" {pacing} (sender's longest delay {figures['late']} ms):")
    print("                   CPU us/packet  x echo  latency p50    p99 us     lost    dup"
          "   held  stale  slow starts")
    for k in kinds:
        f = figures[k.name]
        slow = f"{f['slow']}/{figures['starts']}" if k.name != "echo" else "-"
        print(f"  {k.label:<20}{statistics.median(f['cpu']):9.2f} "
              f"{statistics.median(f['ratio']):8.2f} {f['p50']:12.1f} {f['p99']:9.1f}"
              f" {f['lost']:8d} {f['dup']:6d} {f['held']:6d} {f['stale']:6d}  {slow:>11}")
    for k in kinds:
        if k.rtpproc:
            print(f"  {k.label}'s packet thread alone:"
                  f" {statistics.median(figures[k.name]['main']):.2f} us/packet")


# The runs of --timing.

# Phases of an odd number of packets: the pause after every other one finds frames held.
TIMING_PHASE = 201
TIMING_PACKETS = 15 * TIMING_PHASE
TIMING_FRAMES = 24
TIMING_SKIP_FRAMES = 24000  # the first half second: the instance for the stream takes over
# The sender's samples reach -12.4 dBFS: a ceiling of -20 dBFS makes the limiter act on them.
LIMITER_LOW = '{"set":{"in":{"gain":0.0},"limiter":{"ceiling":-20.0,"release":1.0}}}'


def control(port, request):
    """One request to rtpproc's JSON control port, once it listens; its answer line."""
    deadline = time.time() + 30
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(request.encode() + b"\n")
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                return answer.decode(errors="replace")
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def timing_run(kind, work, tools, pauses, index):
    """One fresh rtpproc, the limiter set low, one stream of 24-frame packets with that pause
    (ms) after every TIMING_PHASE packets. The payloads it sent back, in order, and whether it logged
    an ERROR line."""
    ports = Ports()
    p = kind.ports(ports)
    ports.release()
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sink.bind(("127.0.0.1", p["sink"]))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", p["sink"] + 1))
    name = f"timing{index}"
    proc = kind.start(p, work, tools, name, [])
    payloads = []
    try:
        while p["in"] not in bound_udp_ports():
            if proc.poll() is not None:
                raise RuntimeError("rtpproc did not start; see " + work)
            time.sleep(0.05)
        control(p["json"], LIMITER_LOW)
        if pauses:
            phases = [(TIMING_PHASE, TIMING_FRAMES, pauses)] * (TIMING_PACKETS // TIMING_PHASE)
        else:
            phases = [(TIMING_PACKETS, TIMING_FRAMES, 0)]
        phases[-1] = phases[-1][:2] + (PAUSE_MS,)
        sender = run_sender(tools, phases, [[p["in"]]], 0)
        sink.settimeout(0.2)
        while True:
            try:
                data = sink.recv(65536)
            except socket.timeout:
                if sender.poll() is not None:
                    break
                continue
            if len(data) > 12:
                payloads.append(data[12:])
        sender_lateness(sender)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)
        sink.close()
        rtcp.close()
    with open(os.path.join(work, f"{kind.name}{name}.log"), errors="replace") as f:
        error = any(" ERROR " in line for line in f)
    return b"".join(payloads), error


def frames_that_differ(a, b):
    """Frames past the first half second that differ, or that one run has and the other not."""
    x = np.frombuffer(a, np.uint8)[:len(a) // 6 * 6].reshape(-1, 6)[TIMING_SKIP_FRAMES:]
    y = np.frombuffer(b, np.uint8)[:len(b) // 6 * 6].reshape(-1, 6)[TIMING_SKIP_FRAMES:]
    n = min(len(x), len(y))
    return int((x[:n] != y[:n]).any(axis=1).sum()) + abs(len(x) - len(y))


def timing(kinds, work, tools, rounds):
    print(f"Arrival timing: {rounds} rounds of fresh starts, one stream of {TIMING_PACKETS}"
          f" {TIMING_FRAMES}-frame packets, limiter set low; frames that differ past the first"
          f" half second:")
    print("                        steady vs steady   steady vs late   starts with an ERROR")
    for k in kinds:
        if not k.rtpproc:
            continue
        steady_steady, steady_late, errors, starts = [], [], 0, 0
        for r in range(rounds):
            first, e1 = timing_run(k, work, tools, 0, 3 * r)
            second, e2 = timing_run(k, work, tools, 0, 3 * r + 1)
            late, e3 = timing_run(k, work, tools, 5, 3 * r + 2)
            steady_steady.append(frames_that_differ(first, second))
            steady_late.append(frames_that_differ(first, late))
            errors += e1 + e2 + e3
            starts += 3
        print(f"  {k.label:<20}{min(steady_steady):8d}-{max(steady_steady):<9d}"
              f"{min(steady_late):8d}-{max(steady_late):<9d}{errors:8d}/{starts}")


# The single-stream run of --recovery.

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


class StallTrace:
    """The reads (recvmsg, recvmmsg) of rtpproc's packet thread, through perf, with their
    times."""

    def __init__(self, work, pid, name):
        self.data = os.path.join(work, f"perf-{pid}-{name}.data")
        self.proc = None
        if shutil.which("perf") is None:
            return
        self.proc = subprocess.Popen(["perf", "record", "-q", "-k", "monotonic", "-e",
                                      "syscalls:sys_enter_recvmsg", "-e",
                                      "syscalls:sys_enter_recvmmsg", "-t", str(pid), "-o",
                                      self.data],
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


def recovery(kinds, work, tools, extra):
    ports = Ports()
    programs = Programs(kinds, work, tools, ports, 1, extra)
    ports.release()
    sink = Sink(tools, work, programs.all_sink_ports())
    programs.start()
    rtpproc_pid = programs.procs["rtpproc"][0].pid
    traces = [StallTrace(work, rtpproc_pid, "start")]
    time.sleep(1.0)
    # The last phase only pushes out what may wait in a FIFO. perf traces rtpproc only during
    # the start and the resize phases (it costs rtpproc CPU): the silence before the resize
    # leaves it time to attach again.
    phases = [(1000, 48, PAUSE_MS), (8000, 48, PAUSE_MS), (4000, 48, 2000), (2000, 96, PAUSE_MS),
              (50, 48, PAUSE_MS)]
    start = now_ns() + 300_000_000
    begins = [start]
    for (n, _, pause) in phases:
        begins.append(begins[-1] + (n + pause) * 1_000_000)
    sender = run_sender(tools, phases, programs.inputs(), start)
    sleep_until(begins[1])
    start_calls = traces[0].calls()
    sleep_until(begins[1] + 1_000_000_000)
    syscalls = count_syscalls(rtpproc_pid, 5)
    for k in range(3):
        sleep_until(begins[2] + (500 + 1000 * k) * 1_000_000)
        for p in programs.all():
            os.kill(p.pid, signal.SIGSTOP)
        time.sleep(0.1)
        for p in programs.all():
            os.kill(p.pid, signal.SIGCONT)
    sleep_until(begins[3] - 1_500_000_000)
    traces.append(StallTrace(work, rtpproc_pid, "resize"))
    sleep_until(begins[4])
    resize_calls = traces[1].calls()
    sender_lateness(sender)
    programs.stop()
    arrivals = sink.arrivals()

    first_frames = [0]
    for (n, frames, _) in phases:
        first_frames.append(first_frames[-1] + n * frames)

    def lost(k, phase):
        n, frames, _ = phases[phase]
        got = arrivals.get(programs.sink_ports(k.name)[0], NO_ARRIVALS)
        index, _ = out_frames(got, k.scale, 1 << 40)
        inside = index[(index >= first_frames[phase]) & (index < first_frames[phase + 1])]
        return (n * frames - len(np.unique(inside))) // frames

    print("One stream: packets lost at start, in steady state, under three stops of 100 ms and"
          " at a size change:")
    print("                        start  steady  3 stops of 100 ms  resize")
    for k in kinds:
        print(f"  {k.label:<20}" + "".join(f"{lost(k, i):{w}d}"
                                           for i, w in ((0, 7), (1, 8), (2, 19), (3, 8))))
    if syscalls is not None:
        print(f"rtpproc's packet thread: {syscalls:.2f} system calls per packet")
    if not start_calls or not resize_calls:
        print("rtpproc's packet thread: not traced (perf is missing or could not trace)")
        return

    def ms(ns):
        return "-" if ns is None else f"{ns / 1e6:.1f} ms"
    print("rtpproc's packet thread, time from a read to the next while a new instance is made:")
    print(f"  stream start (instance for 48 frames)  {ms(gap_after(start_calls, begins[0]))}")
    print(f"  size change (instance for 96 frames)   "
          f"{ms(gap_after(resize_calls, begins[3] + 20_000_000))}")
    print(f"  longest in the rest of the start phase "
          f"{ms(longest_gap(start_calls, begins[0] + 100_000_000, begins[1]))}")
    print(f"  longest in the resize phase            "
          f"{ms(longest_gap(resize_calls, begins[3], begins[4]))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--rtpproc", help="the rtpproc to measure (default: the build's)")
    parser.add_argument("--baseline", help="another rtpproc, measured beside it")
    parser.add_argument("--streams", default="1,16,64",
                        help="stream counts, comma-separated (default 1,16,64)")
    parser.add_argument("--rounds", type=int, default=5, help="fresh starts per stream count")
    parser.add_argument("--seconds", type=int, default=10, help="steady seconds per start")
    parser.add_argument("--burst", type=int, default=1,
                        help="packets of a stream sent at once, every BURST ms (default 1)")
    parser.add_argument("--in-turn", action="store_true",
                        help="run the kinds one after the other, each with the machine to itself")
    parser.add_argument("--without-relay", action="store_true",
                        help="leave the GStreamer relay out (many streams side by side on a"
                             " small machine)")
    parser.add_argument("--peer-cpus",
                        help="processors for the sender and the sink (default: those of the run)")
    parser.add_argument("--timing", action="store_true",
                        help="also the runs of steady and late packets through a processing"
                             " with memory")
    parser.add_argument("--recovery", action="store_true",
                        help="also the single-stream run of stops, a size change and stalls")
    parser.add_argument("rtpproc_args", nargs="*", help="more options for rtpproc (after --)")
    args = parser.parse_args()
    global PEER_CPUS
    PEER_CPUS = args.peer_cpus
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    rtpproc = os.path.abspath(args.rtpproc or os.path.join(build, "rtpproc", "rtpproc"))
    for program in [rtpproc] + ([args.baseline] if args.baseline else []):
        if not os.access(program, os.X_OK):
            sys.exit(f"no rtpproc at {program}: build it first")
    for needed in ("gst-launch-1.0", "cc"):
        if shutil.which(needed) is None:
            sys.exit(f"{needed} is needed")
    if args.seconds < 3:
        sys.exit("--seconds must be 3 or more")
    kinds = [Kind("rtpproc", "rtpproc", rtpproc)]
    if args.baseline:
        kinds.append(Kind("baseline", "rtpproc (baseline)", os.path.abspath(args.baseline)))
    if not args.without_relay:
        kinds.append(Kind("relay", "gst relay", scale=2))
    kinds.append(Kind("echo", "udp echo"))
    counts = [int(n) for n in args.streams.split(",") if n]
    work = tempfile.mkdtemp(prefix="rtp-bench.")
    try:
        tools = {name: tool(build, work, name) for name in ("udp_echo", "rtp_sink", "rtp_sender")}
        results = [(n, fresh_starts(kinds, work, tools, n, args.rounds, args.seconds,
                                    args.rtpproc_args, args.burst, args.in_turn))
                   for n in counts]
        for n, figures in results:
            print_fresh_starts(kinds, n, args.rounds, args.seconds, args.burst, args.in_turn,
                               figures)
        if args.timing:
            timing(kinds, work, tools, args.rounds)
        if args.recovery:
            recovery(kinds, work, tools, args.rtpproc_args)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
