#!/usr/bin/env python3
"""Faults of the leader election, in rounds, against three rtpproc pods and the fake API server.

Three rtpproc processes run as pods (rtpproc_test_pod: each sees the fake's service-account
files at the pod's path and has a host name of its own) with the default timings (lease 3 s,
renew deadline 2 s, retry 1 s). One stream of 2 ms packets goes to all three; every pod sends
what it processes to one receiver here, each from a loopback address of its own, and the
receiver records who sent each packet. In each round one fault hits the leader:

  sigstop    SIGSTOP until another pod sends, a second more, then SIGCONT
  handover   the fake writes another pod into the Lease behind the leader's back
  wipe       the fake drops the Lease
  partition  the fake holds every request of the leader (stall) until another pod sends
  twin       a fourth pod with the leader's identity joins for ten seconds
  newpod     Lease deleted as a pod starts: the fake drops the Lease and at once a fourth pod
             with a new identity joins for eight seconds
  sigkill    SIGKILL
  sigterm    SIGTERM

Two senders at once are a fact of the record: two pods whose packets, in the round, span
times that overlap. Failover and hand-over times run from the fault to the first packet of
the new leader; the longest silence is the longest time without a packet from anyone after
the fault. Pods that ended are started again before the next round.

Usage (as root, from a build of the tree to measure):
  bench/election/run.py [--build DIR] [--rounds N] [--faults sigstop,handover,...]
"""

import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

NAMESPACE, LEASE = "media", "rtpproc"
FAULTS = ["sigstop", "handover", "wipe", "partition", "twin", "newpod", "sigkill", "sigterm"]
FRAMES = 96  # 2 ms at 48 kHz


def now():
    return time.monotonic()


def free_tcp_port():
    """A port nothing listens on now, on any address (the library's listeners bind them all)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def free_udp_pair(address):
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind((address, 0))
            port = a.getsockname()[1]
            if port % 2 or port == 65534:
                continue
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                    b.bind((address, port + 1))
                return port
            except OSError:
                continue
    raise RuntimeError("no free UDP port pair")


class Receiver:
    """Who sent each packet, and when it came (monotonic seconds)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                _, (address, _) = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            with self.lock:
                self.packets.append((now(), address))

    def since(self, start):
        with self.lock:
            return [p for p in self.packets if p[0] >= start]

    def senders(self, start):
        return {a for _, a in self.since(start)}


class Feeder:
    """One 16-bit stereo stream of 2 ms packets to every input."""

    def __init__(self):
        self.inputs = {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        sequence, timestamp = 0, 0
        payload = bytes((i * 37) & 0xFF for i in range(FRAMES * 4))
        due = now()
        while not self.stopping:
            header = struct.pack("!BBHII", 0x80, 96, sequence & 0xFFFF, timestamp & 0xFFFFFFFF,
                                 0x5EED1234)
            for target in list(self.inputs.values()):
                try:
                    self.sock.sendto(header + payload, target)
                except OSError:
                    pass
            sequence += 1
            timestamp += FRAMES
            due += FRAMES / 48000
            late = now() - due
            if late > 0.1:
                due = now()
            elif late < 0:
                time.sleep(-late)


class Fake:
    def __init__(self, program, workdir, clients):
        arguments = [program, "--dir", workdir]
        for client in clients:
            arguments += ["--client", client]
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("the fake API server did not start")
        self.address, self.port = ready[1], ready[2]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class Cluster:
    def __init__(self, build, workdir):
        self.rtpproc = os.path.join(build, "rtpproc", "rtpproc")
        self.launcher = os.path.join(build, "rtpproc", "tests", "rtpproc_test_pod")
        fake = os.path.join(build, "kube", "leader", "testing", "kube_fake_apiserver")
        for path in (self.rtpproc, self.launcher, fake):
            if not os.access(path, os.X_OK):
                raise RuntimeError("missing " + path)
        self.workdir = workdir
        self.slots = ["pod-a", "pod-b", "pod-c", "twin", "pod-d"]
        self.fake = Fake(fake, workdir, self.slots)
        self.receiver = Receiver()
        self.feeder = Feeder()
        self.processes = {}  # slot -> Popen
        self.incarnation = 0

    def address(self, slot):
        return "127.0.0.%d" % (11 + self.slots.index(slot))

    def start(self, slot, identity=None):
        identity = identity or slot
        self.incarnation += 1
        state = os.path.join(self.workdir, "state-%d" % self.incarnation)
        os.makedirs(state)
        own = self.address(slot)
        port = free_udp_pair(own)
        env = {"PATH": os.environ.get("PATH", ""), "KUBERNETES_SERVICE_HOST": self.fake.address,
               "KUBERNETES_SERVICE_PORT": self.fake.port, "LEADERELECTION_LEASENAME": LEASE,
               "LEADERELECTION_NAMESPACE": NAMESPACE}
        log = open(os.path.join(self.workdir, "%s-%d.log" % (slot, self.incarnation)), "w")
        self.processes[slot] = subprocess.Popen(
            [self.launcher, os.path.join(self.workdir, slot), "--hostname", identity, "--",
             self.rtpproc, "-D", state, "-j", str(free_tcp_port()), "-i", own, "-p", str(port), "-G",
             own, "-I", "127.0.0.1", "-P", str(self.receiver.port)],
            env=env, stdout=subprocess.DEVNULL, stderr=log)
        self.processes[slot].log = log.name
        self.feeder.inputs[slot] = (own, port)

    def alive(self, slot):
        process = self.processes.get(slot)
        return process is not None and process.poll() is None

    def end(self, slot, sig=signal.SIGTERM):
        process = self.processes.get(slot)
        if process is None:
            return
        self.feeder.inputs.pop(slot, None)
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def joined(self, slot):
        with open(self.processes[slot].log) as log:
            text = log.read()
        return "Wait to be leader to start" in text or "We are now leader" in text

    def slot_of(self, address):
        return self.slots[int(address.rsplit(".", 1)[1]) - 11]

    def settle(self, limit=30):
        """Three pods, one of them sending alone for three seconds; its slot. Pods that ended
        are started again; a cluster that does not settle in time starts afresh."""
        for _ in range(3):
            deadline = now() + limit
            while now() < deadline:
                for slot in self.slots[:3]:
                    if not self.alive(slot):
                        self.end(slot)
                        self.start(slot)
                time.sleep(0.2)
                if not all(self.alive(s) and self.joined(s) for s in self.slots[:3]):
                    continue
                senders = self.receiver.senders(now() - 3.0)
                recent = self.receiver.senders(now() - 0.3)
                if len(senders) == 1 and senders == recent:
                    return self.slot_of(next(iter(senders)))
            print("no single leader within %d s: the pods start afresh" % limit, flush=True)
            for slot in self.slots:
                self.end(slot, signal.SIGKILL)
            self.fake.command("delete %s %s" % (NAMESPACE, LEASE))
        raise RuntimeError("no single leader")

    def await_other_sender(self, than, start, limit=15):
        deadline = now() + limit
        while now() < deadline:
            for address in self.receiver.senders(start):
                if self.slot_of(address) != than:
                    return True
            time.sleep(0.02)
        return False

    def close(self):
        for slot in list(self.processes):
            self.end(slot, signal.SIGKILL)
        self.feeder.stopping = True
        self.receiver.stopping = True
        self.fake.close()


def analyse(packets, signal_at):
    """What the record of a round shows: how long two pods sent at once (s: from the first
    packet a pod sent after another pod's first, to the last packet of either), how many
    packets the superseded pods sent meanwhile, and when the first pod that had sent nothing
    before the fault sent its first packet (s after the fault)."""
    first = {}
    for at, address in packets:
        first.setdefault(address, at)
    last = {address: at for at, address in packets}
    overlap, extra = 0.0, 0
    for newer, begun in first.items():
        for older in first:
            if first[older] >= begun:
                continue
            after = [at for at, a in packets if a == older and at >= begun]
            if after:
                extra += len(after)
                overlap = max(overlap, min(last[older], last[newer]) - after[0])
    before = {a for at, a in packets if at < signal_at}
    newcomers = [first[a] for a in first if a not in before]
    takeover = min(newcomers) - signal_at if newcomers else None
    times = [signal_at] + sorted(at for at, _ in packets if at >= signal_at)
    silence = max((b - a for a, b in zip(times, times[1:])), default=0.0)
    return overlap, extra, takeover, silence


def round_of(cluster, fault):
    leader = cluster.settle()
    others = [s for s in cluster.slots[:3] if s != leader]
    start = now() - 0.5
    process = cluster.processes[leader]
    at = now()
    if fault == "sigstop":
        process.send_signal(signal.SIGSTOP)
        cluster.await_other_sender(leader, at)
        time.sleep(1.0)
        process.send_signal(signal.SIGCONT)
        time.sleep(4.0)
    elif fault == "handover":
        cluster.fake.command("holder %s %s %s" % (NAMESPACE, LEASE, others[0]))
        time.sleep(8.0)
    elif fault == "wipe":
        cluster.fake.command("delete %s %s" % (NAMESPACE, LEASE))
        time.sleep(8.0)
    elif fault == "partition":
        cluster.fake.command("mode %s stall" % leader)
        cluster.await_other_sender(leader, at)
        time.sleep(1.0)
        cluster.fake.command("mode normal")
        time.sleep(3.0)
    elif fault == "newpod":
        cluster.fake.command("delete %s %s" % (NAMESPACE, LEASE))
        cluster.start("pod-d")
        time.sleep(8.0)
        cluster.end("pod-d")
        time.sleep(1.0)
    elif fault == "twin":
        cluster.start("twin", identity=leader)
        time.sleep(10.0)
        cluster.end("twin")
        time.sleep(1.0)
    elif fault in ("sigkill", "sigterm"):
        process.send_signal(signal.SIGKILL if fault == "sigkill" else signal.SIGTERM)
        cluster.await_other_sender(leader, at)
        time.sleep(1.0)
    return analyse(cluster.receiver.since(start), at)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--faults", default=",".join(FAULTS))
    parser.add_argument("--keep", action="store_true", help="keep the pods' logs")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the pods run in mount and UTS namespaces of their own")
    faults = args.faults.split(",")
    workdir = tempfile.mkdtemp(prefix="election-bench-")
    cluster = Cluster(os.path.abspath(args.build), workdir)
    results = {fault: [] for fault in faults}
    try:
        for number in range(args.rounds):
            for fault in faults:
                overlap, extra, takeover, silence = round_of(cluster, fault)
                results[fault].append((overlap, extra, takeover, silence))
                print("round %d %-9s two senders %s, %d packets  new sender %s  silence %.0f ms" % (
                    number + 1, fault, "no" if extra == 0 else "%.0f ms" % (overlap * 1000),
                    extra, "-" if takeover is None else "%.0f ms" % (takeover * 1000),
                    silence * 1000), flush=True)
    finally:
        cluster.close()
        if not args.keep:
            subprocess.run(["rm", "-rf", workdir])
        else:
            print("logs in", workdir)

    print()
    print("| fault | rounds | rounds with two senders | two senders, longest (ms) "
          "| packets of a superseded pod, most in a round | new sender after, median (ms) "
          "| longest silence (ms) |")
    print("|---|---|---|---|---|---|---|")
    for fault in faults:
        rounds = results[fault]
        takeovers = [t * 1000 for _, _, t, _ in rounds if t is not None]
        print("| %s | %d | %d | %.0f | %d | %s | %.0f |" % (
            fault, len(rounds), sum(e > 0 for _, e, _, _ in rounds),
            max((o for o, _, _, _ in rounds), default=0) * 1000,
            max((e for _, e, _, _ in rounds), default=0),
            "%.0f" % statistics.median(takeovers) if takeovers else "-",
            max((q for _, _, _, q in rounds), default=0) * 1000))
    for fault, name in (("sigkill", "failover after SIGKILL"),
                        ("sigterm", "hand-over after SIGTERM")):
        times = [t * 1000 for _, _, t, _ in results.get(fault, []) if t is not None]
        if times:
            print("%s: median %.0f ms, min %.0f ms, max %.0f ms (%d rounds)" % (
                name, statistics.median(times), min(times), max(times), len(times)))


if __name__ == "__main__":
    main()
