#!/usr/bin/python3
"""Hostile clients against the library's web console and JSON control port.

Starts a fresh lumatrek_console_host per attack and prints one line per figure:
peak memory (VmHWM) of the host under each attack, /health latency while slow and idle
clients hold connections, the latency of a normal JSON client under attack, and the time
the host needs to exit when stopped under attack.

    bench/lumatrek_web/run.py build/bench/lumatrek_web/lumatrek_console_host [attack ...]

Attacks: chunked brotli headers slow json_idle json_flood json_unread backend_out_of_turn
slowloris tls_hello half_closed login_guesses mix slow_readers slow_bodies, and throughput
(against lumatrek_web_minimal_mhd, with lumatrek_web_load; both beside the host) (default:
all). The attacks of many addresses use 127.0.0.0/8 sources.
A benchmark, not a test: it reports numbers and never fails on them.
"""
import ctypes
import ctypes.util
import http.client as http_client
import json
import multiprocessing
import os
import select
import selectors
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WORKERS = 8  # the worker count of the old HTTP server: twice that many slow clients
HOST = "127.0.0.1"


def free_port():
    # Free on every address, as the host binds it: attackers bind ports of their own on other
    # loopback addresses, and one of those in TIME_WAIT would refuse the host's bind.
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def attacker_address(i):
    # Attackers come from other loopback addresses than the measuring client, ten each, as
    # a handful of hosts would.
    return "127.0.0.%d" % (2 + i // 10)


def connect(port, source=None, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect((HOST, port))
    return s


LOGIN_USER = "admin"
LOGIN_SECRET = "bench-secret-1234"


class Host:
    def __init__(self, binary, https=False):
        # A port that free_port found free may still be taken by the time the host binds it
        # (after an attack, by a client's connection on another loopback address): a few tries.
        for attempt in range(5):
            try:
                self.start(binary, https)
                return
            except RuntimeError:
                if attempt == 4:
                    raise

    def start(self, binary, https):
        self.storage = tempfile.mkdtemp(prefix="lumatrek-bench-")
        self.json = free_port()
        self.http = free_port()
        self.https = free_port() if https else 0
        self.log = open(os.path.join(self.storage, "host.log"), "w+")
        self.peak = None
        env = dict(os.environ, SETUP_USER=LOGIN_USER, SETUP_SECRET=LOGIN_SECRET)
        self.proc = subprocess.Popen(
            [binary, "local", self.storage, str(self.json), str(self.http), str(self.https)],
            stdout=subprocess.PIPE, stderr=self.log, text=True, env=env)
        line = self.proc.stdout.readline()
        if line.strip() != "ready %d" % (3 if https else 1):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("host did not start: " + line)

    def hwm_mib(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return float("nan")

    def alive(self):
        return self.proc.poll() is None

    def log_lines(self, text=""):
        self.log.flush()
        with open(self.log.name) as f:
            return sum(1 for line in f if text in line)

    def stop(self, limit=60):
        """Seconds from SIGINT to exit (limit when it had to be killed)."""
        if not self.alive():
            return float("nan")
        self.peak = self.hwm_mib()
        start = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return limit
        return time.monotonic() - start


def http_status(port, request, timeout=30):
    """Status of the answer to raw request bytes, 0 when none came."""
    try:
        with connect(port, timeout=timeout) as s:
            s.sendall(request)
            data = s.recv(4096)
            return int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0
    except (OSError, ValueError, IndexError):
        return 0


def health_latency(port, timeout=60):
    start = time.monotonic()
    status = http_status(port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         timeout)
    return time.monotonic() - start, status


def send_until_refused(sock, chunks):
    """Sends chunks until the server stops taking them; the status it answered, or 0."""
    sent = 0
    try:
        for chunk in chunks:
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    try:
        sock.settimeout(10)
        data = sock.recv(4096)
        status = int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0
    except (OSError, ValueError, IndexError):
        status = 0
    return sent, status


def attack_chunked(host):
    s = connect(host.http, timeout=60)
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n")
    mib = b" " * (1 << 20)
    chunk = b"%x\r\n" % len(mib) + mib + b"\r\n"
    sent, status = send_until_refused(s, (chunk for _ in range(256)))
    s.close()
    return "chunked 256 MiB POST /api/login: sent %d MiB, answer %d" % (sent >> 20, status)


def brotli_bomb(size):
    name = ctypes.util.find_library("brotlienc")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    data = b" " * size
    out = ctypes.create_string_buffer(1 << 20)
    out_size = ctypes.c_size_t(len(out))
    ok = lib.BrotliEncoderCompress(9, 24, 0, ctypes.c_size_t(size), data,
                                   ctypes.byref(out_size), out)
    return out.raw[:out_size.value] if ok else None


def attack_brotli(host):
    bomb = brotli_bomb(256 << 20)
    if bomb is None:
        return "brotli body: skipped (no libbrotlienc)"
    request = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Encoding: br\r\nContent-Length: %d\r\n\r\n" % len(bomb)) + bomb
    status = http_status(host.http, request, timeout=120)
    return "brotli body of %d bytes (256 MiB expanded): answer %d" % (len(bomb), status)


def attack_headers(host):
    s = connect(host.http, timeout=60)
    value = b"a" * 8000  # each line under 8 KiB, the old server's line limit
    head = [b"GET /health HTTP/1.1\r\nHost: x\r\n"]
    lines = (b"X-H%d: " % i + value + b"\r\n" for i in range(20000))
    sent, status = send_until_refused(s, __import__("itertools").chain(head, lines, [b"\r\n"]))
    s.close()
    return "GET /health with 20000 headers of 8 KB: sent %d MiB, answer %d" % (sent >> 20, status)


class Holders:
    """Connections that hold a server's slots: idle ones and ones that trickle a header line
    every few seconds, each from an attacker address."""

    def __init__(self, port, idle, slow, line_every=3.0):
        self.socks = []
        self.refused = 0
        self.stop = threading.Event()
        for i in range(idle + slow):
            try:
                self.socks.append(connect(port, attacker_address(i)))
            except OSError:
                self.refused += 1
        self.slow = self.socks[idle:]
        for s in self.slow:
            try:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            except OSError:
                pass
        self.thread = threading.Thread(target=self.trickle, args=(line_every,), daemon=True)
        self.thread.start()

    def trickle(self, every):
        n = 0
        while not self.stop.wait(every):
            n += 1
            for s in self.slow:
                try:
                    s.sendall(b"X-Slow-%d: 1\r\n" % n)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def attack_slow(host):
    holders = Holders(host.http, idle=64, slow=2 * WORKERS)
    time.sleep(1)
    samples = []
    for _ in range(5):
        samples.append(health_latency(host.http))
        time.sleep(0.2)
    worst = max(t for t, _ in samples)
    statuses = sorted(set(st for _, st in samples))
    line = ("/health with %d slow + 64 idle clients (%d refused): worst %.3f s, median %.3f s, "
            "statuses %s" % (2 * WORKERS, holders.refused, worst,
                             sorted(t for t, _ in samples)[2], statuses))
    exit_time = host.stop()
    holders.close()
    return line + "\nexit under slow+idle clients: %.3f s" % exit_time


def shut_all(socks):
    """Shuts both ways and closes every socket, whatever state each is in."""
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def json_ask(port, timeout=30):
    start = time.monotonic()
    try:
        with connect(port, timeout=timeout) as s:
            s.sendall(b'{"get":null}\n')
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    return time.monotonic() - start, False
                data += chunk
            return time.monotonic() - start, data.startswith(b"{")
    except OSError:
        return time.monotonic() - start, False


def attack_json_idle(host):
    before = host.log_lines("too many clients")
    socks = []
    for i in range(300):
        try:
            socks.append(connect(host.json, attacker_address(i % 80)))
        except OSError:
            pass
    time.sleep(1)
    latency, ok = json_ask(host.json)
    time.sleep(5)
    latency2, ok2 = json_ask(host.json)
    warns = host.log_lines("too many clients") - before
    for s in socks:
        s.close()
    return ("JSON port with 300 idle clients: normal client %s in %.3f s, after 5 s %s in %.3f s; "
            "refusal lines logged: %d" % ("answered" if ok else "refused", latency,
                                          "answered" if ok2 else "refused", latency2, warns))


def attack_json_flood(host):
    flood = b'{"get":null}\n' * 20000
    stop = threading.Event()
    socks = []

    def flooder(s):
        try:
            s.setblocking(True)
            s.settimeout(None)
            while not stop.is_set():
                s.sendall(flood)
        except OSError:
            pass

    threads = []
    for i in range(200):
        try:
            s = connect(host.json, attacker_address(i % 80))
        except OSError:
            continue
        socks.append(s)
        t = threading.Thread(target=flooder, args=(s,), daemon=True)
        t.start()
        threads.append(t)
    time.sleep(3)
    samples = [json_ask(host.json) for _ in range(5)]
    worst = max(t for t, _ in samples)
    answered = sum(1 for _, ok in samples if ok)
    exit_time = host.stop()
    stop.set()
    shut_all(socks)
    return ("JSON port with 200 flooding clients: %d/5 answered, worst %.3f s\n"
            "exit under JSON flood: %.3f s" % (answered, worst, exit_time))


# --- Attacks on the console's places: slow heads, partial TLS handshakes, half-closed
# requests and login guesses, from many source addresses (127.0.1.x and up). Each reports
# /health latency during and after the attack; main() adds the peak memory and log lines.

ATTACK_ADDRESSES = 16
PROBE_LIMIT = 5.0  # a probe not answered by then counts as unanswered


def source_address(i):
    """The i-th attacker address, 127.0.1.1 onwards (the measuring client is 127.0.0.1)."""
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def attacker_socket(i):
    """A socket bound to the i-th attacker address. Its port stays open to a server's bind on
    all addresses (SO_REUSEADDR, as the host's), in TIME_WAIT too."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source_address(i), 0))
    return s


def tls_client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def timed_request(port, request, tls, limit):
    """(seconds, status) of one request on a fresh connection; status 0 when no answer came
    within the limit."""
    start = time.monotonic()
    try:
        s = socket.create_connection((HOST, port), timeout=limit)
        try:
            if tls:
                s = tls_client_context().wrap_socket(s)
            s.settimeout(max(0.01, limit - (time.monotonic() - start)))
            s.sendall(request)
            data = s.recv(4096)
        finally:
            s.close()
        status = int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0
    except (OSError, ValueError, IndexError):
        status = 0
    return time.monotonic() - start, status


def probe_health(port, tls=False, limit=PROBE_LIMIT):
    """(seconds, status) of one /health on a fresh connection; status 0 when no answer came
    within the limit (the time is then the limit)."""
    took, status = timed_request(
        port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", tls, limit)
    return (took, status) if status else (max(took, limit), 0)


class Prober:
    """Probes /health every `every` seconds on a thread of its own until stopped."""

    def __init__(self, port, tls=False, every=0.5):
        self.samples = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(port, tls, every), daemon=True)
        self.thread.start()

    def run(self, port, tls, every):
        while not self.done.is_set():
            self.samples.append(probe_health(port, tls))
            self.done.wait(every)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.samples


def latency_summary(samples):
    if not samples:
        return "no probe"
    times = sorted(t for t, _ in samples)
    fast = sum(1 for t, st in samples if st and t <= 1.0)
    return "%d/%d answered within 1 s, median %.3f s, worst %.3f s" % (
        fast, len(samples), statistics.median(times), times[-1])


class Swarm:
    """Connections from `addresses` source addresses, `per_address` each, that send `opening`
    and then `trickle` every `every` seconds and never finish; one the server closes is
    opened again at once (unless `reconnect` is off). One thread, non-blocking sockets."""

    def __init__(self, port, opening, trickle=b"", every=8.0, addresses=ATTACK_ADDRESSES,
                 per_address=32, reconnect=True):
        self.port, self.opening, self.trickle, self.every = port, opening, trickle, every
        self.reconnect = reconnect
        self.slots = [i % addresses for i in range(addresses * per_address)]
        self.opened = 0
        self.closed_by_server = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, sel, slot):
        try:
            s = attacker_socket(self.slots[slot])
        except OSError:
            return
        s.setblocking(False)
        s.connect_ex((HOST, self.port))
        self.opened += 1
        sel.register(s, selectors.EVENT_WRITE, [slot, False, 0.0])

    def run(self):
        sel = selectors.DefaultSelector()
        for slot in range(len(self.slots)):
            self.open(sel, slot)
        while not self.done.is_set():
            now = time.monotonic()
            for key, _ in sel.select(0.1):
                s, state = key.fileobj, key.data
                slot, sent, _ = state
                try:
                    if not sent:
                        s.send(self.opening)
                        state[1], state[2] = True, now
                        sel.modify(s, selectors.EVENT_READ, state)
                        continue
                    if s.recv(4096):
                        continue  # an answer (an error page): wait for the close
                except OSError:
                    pass
                sel.unregister(s)
                s.close()
                self.closed_by_server += 1
                if self.reconnect and not self.done.is_set():
                    self.open(sel, slot)
            if self.trickle:
                for key in list(sel.get_map().values()):
                    state = key.data
                    if state[1] and now - state[2] >= self.every:
                        state[2] = now
                        try:
                            key.fileobj.send(self.trickle)
                        except OSError:
                            pass
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()

    def stop(self):
        self.done.set()
        self.thread.join()
        return "%d connections opened, %d closed by the server" % (self.opened,
                                                                  self.closed_by_server)


SLOW_HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\n"
SLOW_LINE = b"X-Slow: 1\r\n"
# The start of a ClientHello: a handshake record of 512 bytes of which only a part comes.
PARTIAL_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(40))
HALF_CLOSED = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: 100\r\n\r\n{")


def half_closed_burst(port, count=256):
    """`count` connections that send an unfinished request and close at once."""
    sent = 0
    for i in range(count):
        try:
            s = attacker_socket(i % ATTACK_ADDRESSES)
            s.settimeout(2)
            s.connect((HOST, port))
            s.sendall(HALF_CLOSED)
            s.close()
            sent += 1
        except OSError:
            pass
    return sent


def during_and_after(host, ports, seconds, attack_stop):
    """Probes /health on each (port, tls) while the attack runs `seconds`, stops the attack,
    then probes for 3 s more."""
    probers = [Prober(port, tls) for port, tls in ports]
    time.sleep(seconds)
    during = [p.stop() for p in probers]
    detail = attack_stop()
    probers = [Prober(port, tls) for port, tls in ports]
    time.sleep(3)
    after = [p.stop() for p in probers]
    lines = []
    for (port, tls), d, a in zip(ports, during, after):
        kind = "HTTPS" if tls else "HTTP"
        lines.append("  %s /health during: %s\n  %s /health after: %s" %
                     (kind, latency_summary(d), kind, latency_summary(a)))
    return detail, "\n".join(lines)


def attack_slowloris(host):
    swarm = Swarm(host.http, SLOW_HEAD, SLOW_LINE, every=8.0)
    time.sleep(2)
    detail, lines = during_and_after(host, [(host.http, False)], 20, swarm.stop)
    return "slowloris, %d addresses x 32, a header line every 8 s (%s)\n%s" % (
        ATTACK_ADDRESSES, detail, lines)


def attack_tls_hello(host):
    swarm = Swarm(host.https, PARTIAL_HELLO, b"\x00", every=8.0)
    time.sleep(2)
    detail, lines = during_and_after(host, [(host.https, True)], 20, swarm.stop)
    return "partial TLS ClientHellos, %d addresses x 32, a byte every 8 s (%s)\n%s" % (
        ATTACK_ADDRESSES, detail, lines)


def attack_half_closed(host):
    start = time.monotonic()
    sent = half_closed_burst(host.http)
    burst = time.monotonic() - start
    samples = []
    first_answer = None
    while time.monotonic() - start < 35:
        took, status = probe_health(host.http, limit=1.0)
        samples.append((took, status))
        if status and first_answer is None:
            first_answer = time.monotonic() - start
            break
        time.sleep(0.2)
    return ("half-closed burst of %d unfinished POSTs (sent in %.2f s): /health answered again "
            "%s after the burst began; %d probes before" % (
                sent, burst, "%.2f s" % first_answer if first_answer is not None else "never",
                len(samples) - 1))


class Guessers:
    """Login guesses with a wrong secret from `addresses` source addresses, on `threads`
    threads each going round its share of the addresses; counts the answers."""

    def __init__(self, port, addresses, threads=16):
        self.counts = {}
        self.lock = threading.Lock()
        self.done = threading.Event()
        body = json.dumps({"user": LOGIN_USER, "secret": "wrong"}).encode()
        self.request = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body)) + body
        self.threads = [threading.Thread(target=self.run, args=(port, addresses, t, threads),
                                         daemon=True) for t in range(threads)]
        for t in self.threads:
            t.start()

    def run(self, port, addresses, first, step):
        i = first
        while not self.done.is_set():
            status = 0
            try:
                s = attacker_socket(i % addresses)
                s.settimeout(5)
                s.connect((HOST, port))
                s.sendall(self.request)
                data = s.recv(4096)
                s.close()
                status = int(data.split()[1]) if data.startswith(b"HTTP/1.") else 0
            except (OSError, ValueError, IndexError):
                pass
            with self.lock:
                self.counts[status] = self.counts.get(status, 0) + 1
            i += step

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join()
        return self.counts


def attack_login_guesses(host, addresses=1000, seconds=8):
    failed_before = host.log_lines("login failed")
    guessers = Guessers(host.http, addresses)
    probers = [Prober(host.http)]
    time.sleep(seconds)
    during = probers[0].stop()
    counts = guessers.stop()
    failed = host.log_lines("login failed") - failed_before
    return ("login guesses from %d addresses for %d s: %d judged (401), %d refused (429), "
            "%d other; %d failed-login log lines\n  HTTP /health during: %s" % (
                addresses, seconds, counts.get(401, 0), counts.get(429, 0),
                sum(n for st, n in counts.items() if st not in (401, 429)), failed,
                latency_summary(during)))


def attack_mix(host):
    """Everything at once from the same 16 addresses: slow heads on HTTP, partial hellos on
    HTTPS, a burst of half-closed requests every 2 s and login guesses."""
    slow = Swarm(host.http, SLOW_HEAD, SLOW_LINE, every=8.0)
    hello = Swarm(host.https, PARTIAL_HELLO, b"\x00", every=8.0)
    guessers = Guessers(host.http, ATTACK_ADDRESSES, threads=4)
    bursting = threading.Event()

    def bursts():
        while not bursting.wait(2):
            half_closed_burst(host.http)

    burster = threading.Thread(target=bursts, daemon=True)
    burster.start()
    time.sleep(2)

    def stop_all():
        bursting.set()
        burster.join()
        counts = guessers.stop()
        return "%s; %s; guesses: %d judged, %d refused" % (
            slow.stop(), hello.stop(), counts.get(401, 0), counts.get(429, 0))

    detail, lines = during_and_after(host, [(host.http, False), (host.https, True)], 20, stop_all)
    return "mix of all from %d addresses (%s)\n%s" % (ATTACK_ADDRESSES, detail, lines)


def tcp_memory_mib():
    """Memory the kernel holds for TCP sockets, all of them (pages of /proc/net/sockstat)."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("mem") + 1]) * 4096 / (1 << 20)
    except (OSError, ValueError):
        pass
    return float("nan")


def attack_json_unread(host, clients=256, requests=20000, settle=3.0, limit=120.0):
    """Clients that ask for the whole tree over and over and never read an answer. Each keeps
    its receive buffer small, as a cheap attacker would, so what piles up is the server's, and
    sends enough requests for answers many times its share of memory, then waits."""
    batch = b'{"get":null}\n' * 1000
    stop = threading.Event()
    done = [False] * clients
    closed = [False] * clients
    socks = []

    def flooder(i, s):
        try:
            for _ in range(requests // 1000):
                if stop.is_set():
                    break
                s.sendall(batch)
        except OSError:
            closed[i] = not stop.is_set()
        done[i] = True

    tcp_before = tcp_memory_mib()
    threads = []
    for i in range(clients):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((attacker_address(i), 0))
            s.connect((HOST, host.json))
        except OSError:
            continue
        socks.append(s)
        t = threading.Thread(target=flooder, args=(len(socks) - 1, s), daemon=True)
        t.start()
        threads.append(t)
    start = time.monotonic()
    last_peak, last_tcp, last_change, tcp_peak = -1.0, -1.0, start, tcp_before
    samples = []
    while time.monotonic() - start < limit:
        time.sleep(0.5)
        tcp = tcp_memory_mib()
        tcp_peak = max(tcp_peak, tcp)
        peak = host.hwm_mib()
        # Answers go to the kernel's buffers first and pile up in the server after them.
        if peak != last_peak or abs(tcp - last_tcp) >= 1:
            last_peak, last_tcp, last_change = peak, tcp, time.monotonic()
        elif time.monotonic() - last_change >= settle and all(done[:len(socks)]):
            break  # everything sent, and the server and the kernel hold no more than they did
        if len(samples) < 5 and time.monotonic() - start >= 2.0 * (len(samples) + 1):
            samples.append(json_ask(host.json))
    elapsed = time.monotonic() - start
    # A client the server closed sees its end once it looks; the rest still wait.
    for i, s in enumerate(socks):
        try:
            s.setblocking(False)
            while s.recv(65536):
                pass
            closed[i] = True  # end of stream
        except BlockingIOError:
            pass
        except OSError:
            closed[i] = True  # reset
    samples.append(json_ask(host.json))
    answered = sum(1 for _, ok in samples if ok)
    worst = max(t for t, _ in samples)
    stop.set()
    shut_all(socks)
    for t in threads:
        t.join(5)
    return ("JSON port with %d clients sending %d requests for the whole tree each, never "
            "reading: %.1f s, %d clients closed by the server, VmHWM %.0f MiB; kernel TCP "
            "memory %.0f -> peak %.0f MiB; a normal client: %d/%d answered, worst %.3f s"
            % (len(socks), requests, elapsed, sum(closed), last_peak, tcp_before, tcp_peak,
               answered, len(samples), worst))

class OutOfTurnInstance:
    """A processing instance's JSON port that answers each set with the gain it set, one line
    per request, except that every `twice`-th request is answered twice and every
    `unasked`-th answer is followed by a line nobody asked for. It runs in a process of its
    own, so that it answers as promptly as an instance would (a thread here would wait for
    the measuring client to let go of the interpreter)."""

    def __init__(self, twice=10, unasked=15):
        self.twice, self.unasked = twice, unasked
        self.count = multiprocessing.Value("i", 0)
        self.listener = socket.socket()
        self.listener.bind((HOST, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.process = multiprocessing.Process(target=self.accept, daemon=True)
        self.process.start()
        self.listener.close()

    @property
    def requests(self):
        return self.count.value

    def accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        gain = 0.0
        with conn, conn.makefile("rb") as lines:
            try:
                for line in lines:
                    request = json.loads(line)
                    if "set" in request:
                        gain = request["set"]["in"]["gain"]
                    with self.count.get_lock():
                        self.count.value += 1
                        n = self.count.value
                    answer = json.dumps({"in": {"gain": gain}}).encode() + b"\n"
                    if n % self.twice == 0:
                        conn.sendall(answer + answer)
                    else:
                        conn.sendall(answer)
                        if n % self.unasked == 0:
                            conn.sendall(b'{"in":{"gain":99}}\n')
            except (OSError, ValueError):
                pass

    def close(self):
        self.process.terminate()
        self.process.join()


def attack_backend_out_of_turn(host, sets=300):
    """A remote console (as webfront runs it) in front of an instance that answers twice and
    says lines nobody asked for: how many answers belong to another request."""
    instance = OutOfTurnInstance()
    http = free_port()
    env = dict(os.environ, SETUP_USER="bench", SETUP_SECRET="bench-secret")
    remote = subprocess.Popen(
        [host.proc.args[0], "remote", HOST, str(instance.port), str(http), "0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    right = wrong = refused = 0
    try:
        if not remote.stdout.readline().startswith("ready"):
            raise RuntimeError("remote console did not start")
        console = http_client.HTTPConnection(HOST, http, timeout=30)
        console.request("POST", "/api/login", json.dumps({"user": "bench",
                                                          "secret": "bench-secret"}),
                        {"Content-Type": "application/json"})
        reply = console.getresponse()
        reply.read()
        cookie = (reply.getheader("Set-Cookie") or "").split(";")[0]
        for i in range(sets):
            gain = -float(i % 60)
            console.request("POST", "/api/set", json.dumps({"in": {"gain": gain}}),
                            {"Content-Type": "application/json", "Cookie": cookie})
            reply = console.getresponse()
            body = reply.read()
            if reply.status != 200:
                refused += 1
            elif json.loads(body)["in"]["gain"] == gain:
                right += 1
            else:
                wrong += 1
    finally:
        remote.send_signal(signal.SIGINT)
        remote.wait(30)
        instance.close()
    return ("remote console before an instance that answers every 10th request twice and "
            "follows every 15th answer with a line nobody asked for, %d sets: %d answered "
            "right, %d with another request's answer, %d refused (%d requests reached the "
            "instance)" % (sets, right, wrong, refused, instance.requests))


def login_latency(port, tls=False, limit=PROBE_LIMIT):
    """(seconds, status) of one login with the right secret on a fresh connection."""
    body = json.dumps({"user": LOGIN_USER, "secret": LOGIN_SECRET}).encode()
    request = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    took, status = timed_request(port, request, tls, limit)
    return (took, status) if status == 200 else (max(took, limit), 0)


class Crowd:
    """Connections from `addresses` source addresses, `per_address` each, over TLS or not, that
    send `opening` (what the socket takes of it) and then `trickle` every `every` seconds, and
    never read; one the server closes is opened again at once. `rcvbuf` sets the receive
    buffer. One thread; the sockets are watched for the server's close only."""

    def __init__(self, port, opening, tls=False, trickle=b"", every=1.0, addresses=8,
                 per_address=32, rcvbuf=0):
        self.port, self.opening, self.tls, self.trickle = port, opening, tls, trickle
        self.every, self.rcvbuf = every, rcvbuf
        self.slots = [i % addresses for i in range(addresses * per_address)]
        self.opened = 0
        self.closed_by_server = 0
        self.context = tls_client_context() if tls else None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, ep, socks, slot):
        try:
            s = attacker_socket(self.slots[slot])
            if self.rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            s.settimeout(2)
            s.connect((HOST, self.port))
            if self.context:
                s = self.context.wrap_socket(s)
            s.setblocking(False)
            sent = 0
            try:
                while sent < len(self.opening):
                    sent += s.send(self.opening[sent:])
            except (OSError, ssl.SSLError):
                pass  # the rest would wait for answers that are never read
        except (OSError, ssl.SSLError):
            return
        self.opened += 1
        socks[s.fileno()] = (slot, s)
        ep.register(s.fileno(), select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)

    def run(self):
        ep = select.epoll()
        socks = {}
        for slot in range(len(self.slots)):
            self.open(ep, socks, slot)
        last = time.monotonic()
        while not self.done.is_set():
            for fd, _ in ep.poll(0.1):
                slot, s = socks.pop(fd)
                ep.unregister(fd)
                s.close()
                self.closed_by_server += 1
                if not self.done.is_set():
                    self.open(ep, socks, slot)
            if self.trickle and time.monotonic() - last >= self.every:
                last = time.monotonic()
                for _, s in list(socks.values()):
                    try:
                        s.send(self.trickle)
                    except (OSError, ssl.SSLError):
                        pass
        shut_all([s for _, s in socks.values()])
        ep.close()

    def stop(self):
        self.done.set()
        self.thread.join()
        return "%d connections opened, %d closed by the server" % (self.opened,
                                                                  self.closed_by_server)


def under_crowds(host, crowds, seconds=10):
    """Probes /health every 0.5 s and a login every second on both ports while the crowds
    hold on for `seconds`; samples the kernel's TCP memory meanwhile."""
    tcp_before = tcp_memory_mib()
    ports = [(host.http, False), (host.https, True)]
    probers = [Prober(port, tls) for port, tls in ports]
    logins = {tls: [] for _, tls in ports}
    tcp_peak = tcp_before
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for port, tls in ports:
            logins[tls].append(login_latency(port, tls))
        tcp_peak = max(tcp_peak, tcp_memory_mib())
        time.sleep(1)
    during = [p.stop() for p in probers]
    details = "; ".join(c.stop() for c in crowds)
    lines = []
    for (port, tls), d in zip(ports, during):
        kind = "HTTPS" if tls else "HTTP"
        answered = sum(1 for t, st in logins[tls] if st and t <= 2.0)
        lines.append("  %s /health: %s\n  %s login: %d/%d accepted within 2 s" % (
            kind, latency_summary(d), kind, answered, len(logins[tls])))
    lines.append("  kernel TCP memory: %.0f MiB before, %.0f MiB at most during" %
                 (tcp_before, tcp_peak))
    return details, "\n".join(lines)


PIPELINED_PAGES = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
TRICKLED_LOGIN = (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1000\r\n\r\n{")


def attack_slow_readers(host):
    """8 addresses x 32 connections on each port that pipeline 1000 requests for the page with
    a receive buffer of 4 KiB and never read."""
    crowds = [Crowd(host.http, PIPELINED_PAGES, rcvbuf=4096),
              Crowd(host.https, PIPELINED_PAGES, tls=True, rcvbuf=4096)]
    time.sleep(2)
    detail, lines = under_crowds(host, crowds)
    return "slow readers, 8 addresses x 32 on each port, pipelined, never reading (%s)\n%s" % (
        detail, lines)


def attack_slow_bodies(host):
    """Logins whose announced body comes a byte a second: 16 addresses x 32 on HTTP, 8 x 32 on
    HTTPS."""
    crowds = [Crowd(host.http, TRICKLED_LOGIN, trickle=b" ", addresses=16),
              Crowd(host.https, TRICKLED_LOGIN, tls=True, trickle=b" ", addresses=8)]
    time.sleep(2)
    detail, lines = under_crowds(host, crowds)
    return "slow bodies, 16 x 32 on HTTP and 8 x 32 on HTTPS, a byte a second (%s)\n%s" % (
        detail, lines)


def throughput(host, rounds=5, seconds=2.0, connections=8):
    """Requests per second of the page and /health over 8 kept-alive connections, the console
    against a minimal libmicrohttpd program on its own epoll thread serving answers of the same
    sizes, in alternating runs; the medians and the median of the ratios."""
    folder = os.path.dirname(os.path.abspath(sys.argv[1]))
    load = os.path.join(folder, "lumatrek_web_load")
    minimal = os.path.join(folder, "lumatrek_web_minimal_mhd")
    sizes = {}
    for path in ("/", "/health"):
        with connect(host.http) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        sizes[path] = len(data.split(b"\r\n\r\n", 1)[1])
    keys = tempfile.mkdtemp(prefix="lumatrek-bench-tls-")
    cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
    ports = (free_port(), free_port())
    other = subprocess.Popen([minimal, str(ports[0]), str(ports[1]), cert, key,
                              str(sizes["/"]), str(sizes["/health"])],
                             stdout=subprocess.PIPE, text=True)
    if other.stdout.readline().strip() != "ready":
        other.kill()
        return "throughput: the minimal libmicrohttpd program did not start"

    def rate(port, path, tls):
        out = subprocess.run([load, str(port), path, "1" if tls else "0", str(connections),
                              str(seconds)], capture_output=True, text=True).stdout.split()
        return float(out[0]) if out else 0.0

    lines = []
    try:
        for path in ("/", "/health"):
            for tls in (False, True):
                ours, theirs, ratios = [], [], []
                for _ in range(rounds):
                    a = rate(host.https if tls else host.http, path, tls)
                    b = rate(ports[1] if tls else ports[0], path, tls)
                    ours.append(a)
                    theirs.append(b)
                    ratios.append(a / b if b else float("nan"))
                lines.append("  %s %s (%d bytes): console %.0f/s, minimal libmicrohttpd %.0f/s, "
                             "ratio %.2f (runs %s)" % (
                                 "HTTPS" if tls else "HTTP", path, sizes[path],
                                 statistics.median(ours), statistics.median(theirs),
                                 statistics.median(ratios),
                                 " ".join("%.2f" % r for r in ratios)))
    finally:
        other.send_signal(signal.SIGINT)
        other.wait()
    return ("throughput, %d kept-alive connections, %d alternating runs of %.0f s:\n%s" % (
        connections, rounds, seconds, "\n".join(lines)))


ATTACKS = {
    "chunked": attack_chunked,
    "brotli": attack_brotli,
    "headers": attack_headers,
    "slow": attack_slow,
    "json_idle": attack_json_idle,
    "json_flood": attack_json_flood,
    "json_unread": attack_json_unread,
    "backend_out_of_turn": attack_backend_out_of_turn,
    "slowloris": attack_slowloris,
    "tls_hello": attack_tls_hello,
    "half_closed": attack_half_closed,
    "login_guesses": attack_login_guesses,
    "mix": attack_mix,
    "slow_readers": attack_slow_readers,
    "slow_bodies": attack_slow_bodies,
    "throughput": throughput,
}
NEEDS_HTTPS = {"tls_hello", "mix", "slow_readers", "slow_bodies", "throughput"}


def main():
    binary = sys.argv[1]
    names = sys.argv[2:] or list(ATTACKS)
    for name in names:
        host = Host(binary, https=name in NEEDS_HTTPS)
        base = host.hwm_mib()
        lines_before = host.log_lines()
        try:
            line = ATTACKS[name](host)
        except Exception as e:  # a benchmark reports, it does not stop at the first error
            line = "%s: attack failed: %r" % (name, e)
        alive = host.alive()
        peak = host.hwm_mib() if alive else host.peak
        if peak is None:  # gone during the attack
            peak = float("nan")
        if alive:
            host.stop()
        print("%s\n  peak memory %.0f MiB (idle %.0f MiB), %d log lines, host %s" %
              (line, peak, base, host.log_lines() - lines_before,
               "alive" if alive else "GONE (exit %s)" % host.proc.returncode))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
