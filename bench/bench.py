#!/usr/bin/env python3
"""Measures vellumget/vellumd against curl/nginx over HTTPS on loopback.

Prints, for the same 1 KiB page and the same 512 KiB page: the wall time of a
whole fetch process (median and min-max over --runs runs), fetches per
second with 16 clients at once (every byte checked), the peak RSS of the
client and of the server under that load, and the CPU time of an idle
vellumd over 10 s. Ratios against the HTTPS baseline come last.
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


def spawn_timed(argv, rss=False):
    """Runs argv to its end; returns (seconds, stdout bytes, peak RSS KiB or 0, status).

    A child's peak RSS counts the memory of the forked parent before exec, so
    it is taken by GNU time, whose own fork is small, and only when asked for.
    """
    rss_file = None
    if rss:
        fd, rss_file = tempfile.mkstemp(prefix="vellum-rss-")
        os.close(fd)
        argv = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, _ = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = status
    maxrss = 0
    if rss_file:
        with open(rss_file) as f:
            maxrss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return elapsed, out, maxrss, os.waitstatus_to_exitcode(status)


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
        os.makedirs(os.path.join(self.dir, "files"))
        self.config = os.path.join(self.dir, "vek.conf")
        net = tempfile.mkdtemp(prefix="vek-bench-", dir="/tmp")
        self.net = net
        with open(self.config, "w") as f:
            f.write(f"[local]\ndir = {net}\n")
        self.servers = {}
        for name, body in page_sizes.items():
            d = os.path.join(self.dir, name)
            os.makedirs(os.path.join(d, "pages"))
            with open(os.path.join(d, "pages", "index.qm"), "wb") as f:
                f.write(body)
            log = open(os.path.join(d, "server.log"), "w+")
            proc = subprocess.Popen([os.path.join(bin_dir, "vellumd"), "-c", self.config],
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

    def argv(self, bin_dir, name):
        return [os.path.join(bin_dir, "vellumget"), "-c", self.config, "-t", "10",
                f"{self.servers[name][1]}:/page/index.qm"]

    def stop(self):
        for proc, _ in self.servers.values():
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        shutil.rmtree(self.net, ignore_errors=True)


def timed_runs(argv, want, runs):
    times = []
    for _ in range(runs):
        t, out, _, status = spawn_timed(argv)
        if status != 0 or out != want:
            raise RuntimeError(f"bad fetch: {argv} status {status}, {len(out)} bytes")
        times.append(t)
    return times


def throughput(argv, want, total):
    """total fetches by CLIENTS threads, each running whole processes; fetches/s and peak RSS."""
    counter = [0]
    errors = []
    peak = [0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if counter[0] >= total or errors:
                    return
                counter[0] += 1
            _, out, maxrss, status = spawn_timed(argv, rss=True)
            with lock:
                peak[0] = max(peak[0], maxrss)
                if status != 0 or out != want:
                    errors.append(f"status {status}, {len(out)} bytes")

    threads = [threading.Thread(target=worker) for _ in range(CLIENTS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise RuntimeError("bad fetch under load: " + errors[0])
    return total / elapsed, peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--load", type=int, default=400)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    assert args.runs >= 30 and args.load >= 400, "at least 30 runs and 400 fetches under load"

    pages = {"1k.qm": make_page(1024), "512k.qm": make_page(512 * 1024)}
    work = tempfile.mkdtemp(prefix="vellum-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    nginx = vellum = None
    try:
        nginx = Nginx(work, pages)
        vellum = Vellumd(work, args.bin, {"1k": pages["1k.qm"], "512k": pages["512k.qm"]})
        curl = lambda name: ["curl", "-sk", nginx.url(name)]

        # Warm both paths once (page cache, first connections).
        timed_runs(curl("1k.qm"), pages["1k.qm"], 3)
        timed_runs(vellum.argv(args.bin, "1k"), pages["1k.qm"], 3)

        results = {}
        for label, page, name in (("1 KiB", "1k.qm", "1k"), ("512 KiB", "512k.qm", "512k")):
            # Interleave the two so that machine noise falls on both alike.
            vt, ct = [], []
            for _ in range(args.runs):
                vt += timed_runs(vellum.argv(args.bin, name), pages[page], 1)
                ct += timed_runs(curl(page), pages[page], 1)
            results[label] = (vt, ct)
            print(f"fetch {label:8s} vellumget {fmt_ms(vt)}")
            print(f"fetch {label:8s} curl      {fmt_ms(ct)}")

        server_pid = vellum.servers["1k"][0].pid
        v_rate, v_peak = throughput(vellum.argv(args.bin, "1k"), pages["1k.qm"], args.load)
        c_rate, c_peak = throughput(curl("1k.qm"), pages["1k.qm"], args.load)
        server_hwm = proc_status_kib(server_pid, "VmHWM")
        print(f"throughput {CLIENTS} clients, 1 KiB: vellumget {v_rate:8.1f}/s   curl {c_rate:8.1f}/s"
              f"   ({args.load} fetches each, every byte checked)")
        print(f"peak RSS under load (GNU time): vellumget {v_peak / 1024:.2f} MiB, vellumd {server_hwm / 1024:.2f} MiB"
              f", curl {c_peak / 1024:.2f} MiB")

        idle_pid = vellum.servers["512k"][0].pid
        before = proc_cpu_seconds(idle_pid)
        time.sleep(args.idle_seconds)
        idle = proc_cpu_seconds(idle_pid) - before
        print(f"idle vellumd CPU over {args.idle_seconds:.0f} s: {idle * 1000:.1f} ms"
              f" ({idle / args.idle_seconds * 100:.3f}%)")

        print("ratios (target):")
        for label, target in (("1 KiB", 0.33), ("512 KiB", 0.5)):
            vt, ct = results[label]
            ratio = statistics.median(vt) / statistics.median(ct)
            print(f"  fetch {label:8s} {ratio:5.2f} x HTTPS   (target <= {target})"
                  f"  {'met' if ratio <= target else 'MISSED'}")
        ratio = v_rate / c_rate
        print(f"  throughput      {ratio:5.2f} x HTTPS   (target >= 1.2)  {'met' if ratio >= 1.2 else 'MISSED'}")
        print(f"  vellumget RSS   {v_peak / 1024:5.2f} MiB      (target < 6)   {'met' if v_peak < 6 * 1024 else 'MISSED'}")
        print(f"  vellumd RSS     {server_hwm / 1024:5.2f} MiB      (target < 8)   {'met' if server_hwm < 8 * 1024 else 'MISSED'}")
        print(f"  idle CPU        {idle / args.idle_seconds * 100:5.3f} %        (target < 1)   "
              f"{'met' if idle / args.idle_seconds < 0.01 else 'MISSED'}")
    finally:
        if vellum:
            vellum.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
