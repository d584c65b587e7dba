#!/usr/bin/env python3
"""Measures vellumget/vellumd against curl/nginx over HTTPS on loopback.

Prints, for the same 1 KiB page and the same 512 KiB page: the wall time of a
whole fetch process (median and min-max over --runs runs), fetches per
second with 16 clients at once (every byte checked), the peak RSS of the
client and of the server under that load, and the CPU time of an idle
vellumd over 10 s. Then how one vellumd scales: fetches per second at 16, 50
and 200 clients at once with the CPU per fetch of client and server at each,
against curl at 50; and vellumd's peak RSS serving an 8 MiB page to 16
clients at once. Each figure with its target comes last.

A client's CPU is its own resource usage, as wait4() reports it when it is
reaped; the server's is read from /proc/<pid>/stat around each run.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS = 16


class Run:
    """One finished process: wall seconds, what it printed, its status and resource usage."""

    def __init__(self, elapsed, out, status, usage, maxrss):
        self.elapsed = elapsed
        self.out = out
        self.status = status
        self.cpu = usage.ru_utime + usage.ru_stime
        self.maxrss = maxrss


def spawn(argv, rss=False):
    """Runs argv to its end, its standard output read whole and its standard error dropped.

    A child's peak RSS counts the memory of the forked parent before exec, so
    it is taken by GNU time, whose own fork is small, and only when asked for.
    Its CPU time is the child's own (with GNU time in between, that of both).
    """
    rss_file = None
    if rss:
        fd, rss_file = tempfile.mkstemp(prefix="vellum-rss-")
        os.close(fd)
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    r, w = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, w, 1),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    finally:
        os.close(w)
    chunks = []
    with os.fdopen(r, "rb", buffering=0) as f:
        while chunk := f.read(1 << 20):
            chunks.append(chunk)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    maxrss = 0
    if rss_file:
        with open(rss_file) as f:
            maxrss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return Run(elapsed, b"".join(chunks), os.waitstatus_to_exitcode(status), usage, maxrss)


def exact(want):
    """A check that a fetch succeeded and printed want, byte for byte."""
    def check(run):
        if run.status != 0 or run.out != want:
            return f"status {run.status}, {len(run.out)} bytes"
        return None
    return check


def summary(samples):
    ms = sorted(s * 1000 for s in samples)
    return statistics.median(ms), ms[0], ms[-1]


def fmt_ms(s):
    med, lo, hi = summary(s)
    return f"{med:8.2f} ms  (min {lo:.2f}, max {hi:.2f})"


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def make_page(size):
    line = b"`[Vellum benchmark page`:/page/index.qm] the quick brown fox jumps over the lazy dog\n"
    body = (line * (size // len(line) + 1))[: size - 1] + b"\n"
    assert len(body) == size
    return body


class Nginx:
    def __init__(self, work, pages):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "www"))
        for name, body in pages.items():
            with open(os.path.join(self.dir, "www", name), "wb") as f:
                f.write(body)
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = 18443 + os.getpid() % 1000
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/tmp;
  proxy_temp_path {self.dir}/tmp;
  fastcgi_temp_path {self.dir}/tmp;
  uwsgi_temp_path {self.dir}/tmp;
  scgi_temp_path {self.dir}/tmp;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {self.dir}/www;
  }}
}}
""")
        os.makedirs(os.path.join(self.dir, "tmp"))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["curl", "-sk", "-o", "/dev/null", self.url("1k.qm")]).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not come up")

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Vellumd:
    def __init__(self, work, bin_dir, page_sizes):
        self.dir = os.path.join(work, "vellum")
        self.bin_dir = bin_dir
        os.makedirs(os.path.join(self.dir, "files"))
        self.config = os.path.join(self.dir, "vek.conf")
        net = tempfile.mkdtemp(prefix="vek-bench-", dir="/tmp")
        self.net = net
        with open(self.config, "w") as f:
            f.write(f"[local]\ndir = {net}\n")
        self.servers = {}
        for name, body in page_sizes.items():
            self.start(name, body)

    def start(self, name, body):
        """Starts a vellumd serving body as its page, in its own folder."""
        d = os.path.join(self.dir, name)
        os.makedirs(os.path.join(d, "pages"))
        with open(os.path.join(d, "pages", "index.qm"), "wb") as f:
            f.write(body)
        log = open(self.log(name), "w+")
        proc = subprocess.Popen([os.path.join(self.bin_dir, "vellumd"), "-c", self.config],
                                cwd=d, stdout=subprocess.DEVNULL, stderr=log)
        dest = None
        for _ in range(200):
            log.seek(0)
            for line in log:
                if line.startswith("DEST_HASH="):
                    dest = line.strip().split("=", 1)[1]
            if dest:
                break
            time.sleep(0.025)
        if not dest:
            raise RuntimeError("vellumd did not print its hash")
        self.servers[name] = (proc, dest)

    def log(self, name):
        return os.path.join(self.dir, name, "server.log")

    def pid(self, name):
        return self.servers[name][0].pid

    def argv(self, name):
        return [os.path.join(self.bin_dir, "vellumget"), "-c", self.config, "-t", "10",
                f"{self.servers[name][1]}:/page/index.qm"]

    def stop_one(self, name):
        proc, _ = self.servers.pop(name)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def stop(self):
        for name in list(self.servers):
            self.stop_one(name)
        shutil.rmtree(self.net, ignore_errors=True)


def timed_runs(argv, want, runs):
    """runs whole fetches one after another: the wall seconds of each."""
    times = []
    check = exact(want)
    for _ in range(runs):
        run = spawn(argv)
        if err := check(run):
            raise RuntimeError(f"bad fetch: {argv} {err}")
        times.append(run.elapsed)
    return times


class Load:
    """The outcome of total fetches made by a number of clients at once."""

    def __init__(self, rate, cpu, peak):
        self.rate = rate        # fetches per second
        self.cpu = cpu          # each client's CPU seconds
        self.peak = peak        # largest client peak RSS, KiB (0 unless asked for)


def parallel(argv, check, total, clients, rss=False):
    """total fetches by clients threads, each running whole processes one after another."""
    counter = [0]
    errors = []
    cpu = []
    peak = [0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if counter[0] >= total or errors:
                    return
                counter[0] += 1
            run = spawn(argv, rss=rss)
            err = check(run)
            with lock:
                peak[0] = max(peak[0], run.maxrss)
                cpu.append(run.cpu)
                if err:
                    errors.append(err)

    threads = [threading.Thread(target=worker) for _ in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError(f"bad fetch with {clients} at once: " + errors[0])
    return Load(total / elapsed, cpu, peak[0])


def throughput(argv, want, total):
    """total fetches by CLIENTS clients at once; fetches/s and peak RSS."""
    load = parallel(argv, exact(want), total, CLIENTS, rss=True)
    return load.rate, load.peak


def served_count(log_path):
    with open(log_path) as f:
        return sum(1 for line in f if line.startswith("served "))


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=30, help="whole fetches one after another, each page")
    ap.add_argument("--load", type=int, default=400, help="fetches with 16 at once, RSS taken")
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--levels", default="16,50,200", help="clients at once for the scaling runs")
    ap.add_argument("--scale-fetches", type=int, default=2000, help="fetches at each level")
    ap.add_argument("--alone-fetches", type=int, default=200, help="fetches one at a time, for CPU")
    ap.add_argument("--curl-clients", type=int, default=50, help="curl's level to compare with")
    ap.add_argument("--big-clients", type=int, default=16, help="clients at once, 8 MiB page")
    ap.add_argument("--big-fetches", type=int, default=400, help="fetches of the 8 MiB page")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    assert args.runs >= 30 and args.load >= 400, "at least 30 runs and 400 fetches under load"
    levels = [int(n) for n in args.levels.split(",")]
    assert levels and min(levels) > 0 and args.scale_fetches > 0 and args.big_fetches > 0
    assert args.alone_fetches > 0
    assert args.curl_clients in levels, "curl is compared at one of the levels"

    pages = {"1k.qm": make_page(1024), "512k.qm": make_page(512 * 1024)}
    big_page = make_page(8 * 1024 * 1024)
    client_buffer = 524288  # vellumget's page buffer: a longer page is cut there
    work = tempfile.mkdtemp(prefix="vellum-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    nginx = vellum = None
    try:
        nginx = Nginx(work, pages)
        vellum = Vellumd(work, args.bin, {"1k": pages["1k.qm"], "512k": pages["512k.qm"]})
        curl = lambda name: ["curl", "-sk", nginx.url(name)]

        # Warm both paths once (page cache, first connections).
        timed_runs(curl("1k.qm"), pages["1k.qm"], 3)
        timed_runs(vellum.argv("1k"), pages["1k.qm"], 3)

        results = {}
        for label, page, name in (("1 KiB", "1k.qm", "1k"), ("512 KiB", "512k.qm", "512k")):
            # Interleave the two so that machine noise falls on both alike.
            vt, ct = [], []
            for _ in range(args.runs):
                vt += timed_runs(vellum.argv(name), pages[page], 1)
                ct += timed_runs(curl(page), pages[page], 1)
            results[label] = (vt, ct)
            print(f"fetch {label:8s} vellumget {fmt_ms(vt)}")
            print(f"fetch {label:8s} curl      {fmt_ms(ct)}")

        server_pid = vellum.pid("1k")
        v_rate, v_peak = throughput(vellum.argv("1k"), pages["1k.qm"], args.load)
        c_rate, c_peak = throughput(curl("1k.qm"), pages["1k.qm"], args.load)
        server_hwm = proc_status_kib(server_pid, "VmHWM")
        print(f"throughput {CLIENTS} clients, 1 KiB: vellumget {v_rate:8.1f}/s   curl {c_rate:8.1f}/s"
              f"   ({args.load} fetches each, every byte checked)")
        print(f"peak RSS under load (GNU time): vellumget {v_peak / 1024:.2f} MiB, vellumd {server_hwm / 1024:.2f} MiB"
              f", curl {c_peak / 1024:.2f} MiB")

        # One vellumd as the number of clients at once grows; alone first, just
        # before, so that the machine is as it is for the others.
        print(f"scaling, 1 KiB, {args.scale_fetches} fetches at each level, every byte checked:")
        alone = parallel(vellum.argv("1k"), exact(pages["1k.qm"]), args.alone_fetches, 1)
        alone_cpu = statistics.median(alone.cpu)
        print(f"    1 at once vellumget {alone.rate:8.1f}/s   client CPU {alone_cpu * 1000:6.2f} ms/fetch"
              f" (median of {args.alone_fetches})")
        scale = {}
        for n in levels:
            cpu_before = proc_cpu_seconds(server_pid)
            load = parallel(vellum.argv("1k"), exact(pages["1k.qm"]), args.scale_fetches, n)
            server_cpu = (proc_cpu_seconds(server_pid) - cpu_before) / args.scale_fetches
            scale[n] = (load, server_cpu)
            print(f"  {n:3d} at once vellumget {load.rate:8.1f}/s   client CPU {statistics.median(load.cpu) * 1000:6.2f} ms/fetch"
                  f" (median)   vellumd CPU {server_cpu * 1000:6.3f} ms/fetch")
        curl_load = parallel(curl("1k.qm"), exact(pages["1k.qm"]), args.scale_fetches, args.curl_clients)
        print(f"  {args.curl_clients:3d} at once curl      {curl_load.rate:8.1f}/s   client CPU"
              f" {statistics.median(curl_load.cpu) * 1000:6.2f} ms/fetch (median)")

        # A large page: the client's copy is cut at its buffer, which is expected
        # (it may say so with status 1); vellumd's own log counts what it served.
        vellum.start("8m", big_page)
        big_prefix = big_page[:client_buffer]

        def cut_page(run):
            if run.status not in (0, 1) or run.out[:client_buffer] != big_prefix:
                return f"status {run.status}, {len(run.out)} bytes"
            return None

        big_pid = vellum.pid("8m")
        big = parallel(vellum.argv("8m"), cut_page, args.big_fetches, args.big_clients)
        big_hwm = proc_status_kib(big_pid, "VmHWM")
        big_served = served_count(vellum.log("8m"))
        vellum.stop_one("8m")
        print(f"8 MiB page, {args.big_clients} at once: {big.rate:6.1f}/s, vellumd served {big_served}"
              f" of {args.big_fetches}, vellumd peak RSS {big_hwm / 1024:.2f} MiB")

        idle_pid = vellum.pid("512k")
        before = proc_cpu_seconds(idle_pid)
        time.sleep(args.idle_seconds)
        idle = proc_cpu_seconds(idle_pid) - before
        print(f"idle vellumd CPU over {args.idle_seconds:.0f} s: {idle * 1000:.1f} ms"
              f" ({idle / args.idle_seconds * 100:.3f}%)")

        print("ratios (target):")
        for label, target in (("1 KiB", 0.15), ("512 KiB", 0.5)):
            vt, ct = results[label]
            ratio = statistics.median(vt) / statistics.median(ct)
            print(f"  fetch {label:8s} {ratio:5.2f} x HTTPS   (target <= {target})  {verdict(ratio <= target)}")
        ratio = v_rate / c_rate
        print(f"  throughput      {ratio:5.2f} x HTTPS   (target >= 1.2)  {verdict(ratio >= 1.2)}")
        print(f"  vellumget RSS   {v_peak / 1024:5.2f} MiB      (target < 6)   {verdict(v_peak < 6 * 1024)}")
        print(f"  vellumd RSS     {server_hwm / 1024:5.2f} MiB      (target < 8)   {verdict(server_hwm < 8 * 1024)}")
        print(f"  idle CPU        {idle / args.idle_seconds * 100:5.3f} %        (target < 1)   "
              f"{verdict(idle / args.idle_seconds < 0.01)}")
        lo, hi = min(levels), max(levels)
        ratio = scale[hi][0].rate / scale[lo][0].rate
        print(f"  throughput {hi} / {lo} at once  {ratio:5.2f}   (target >= 0.9)  {verdict(ratio >= 0.9)}")
        ratio = max((statistics.median(scale[n][0].cpu) / alone_cpu for n in levels),
                    key=lambda r: abs(r - 1))
        print(f"  client CPU per fetch, farthest level / alone  {ratio:5.2f}   (target 0.85 to 1.15)"
              f"  {verdict(abs(ratio - 1) <= 0.15)}")
        worst = max(scale[n][1] for n in levels)
        print(f"  vellumd CPU per fetch, worst level  {worst * 1000:5.3f} ms   (target <= 0.22)"
              f"  {verdict(worst <= 0.22e-3)}")
        ratio = scale[args.curl_clients][0].rate / curl_load.rate
        print(f"  throughput {args.curl_clients} at once  {ratio:5.2f} x HTTPS   (target >= 4)  {verdict(ratio >= 4)}")
        print(f"  vellumd RSS, 8 MiB page  {big_hwm / 1024:5.2f} MiB   (target < 32)  {verdict(big_hwm < 32 * 1024)}")
        if big_served != args.big_fetches:
            print(f"  8 MiB page: vellumd served {big_served} of {args.big_fetches} requests  MISSED")
    finally:
        if vellum:
            vellum.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
