#!/usr/bin/env python3
"""Start time and idle memory of release agents beside the bare Boost.Beast server.

Each agent binary is started many times on one existing data folder (made by a first start),
alternating between binaries, pinned to one core; the time from just before exec to the first
200 of /health is taken by a client that keeps trying from another core. One second after each of
the first starts the agent's resident memory is read from /proc/<pid>/status (the first time also
smaps, for the mappings that hold most of it); the bare server's is read the same way. The CPU
the agent spent until that 200 is the sum of its threads' run time in /proc/<pid>/task/*/schedstat.
With --fresh every start has a new, empty data folder instead: a first start, which makes the
database's schema.

  bench/start_idle.py [--runs N] [--idle N] [--core C] [--client-core C] [--bare PATH] [--fresh]
                      AGENT [AGENT...]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(REQUEST)
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def wait_health(port, proc, deadline_s=30.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if health_ok(port):
            return True
        if proc.poll() is not None:
            return False
    return False


def status_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    return out


def top_mappings(pid, n):
    rss = {}
    name = ""
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split()
            if "-" in first[0] and len(first) >= 5 and ":" not in first[0]:
                name = os.path.basename(first[5]) if len(first) >= 6 else "[anon]"
            elif first[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(first[1])
    libs = {k for k in rss if ".so" in k}
    return sorted(rss.items(), key=lambda kv: -kv[1])[:n], len(libs)


def cpu_ms(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e6


def start(cmd, env, core):
    return subprocess.Popen(["taskset", "-c", str(core)] + cmd, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--core", type=int, default=7)
    ap.add_argument("--client-core", type=int, default=6)
    ap.add_argument("--bare", default="")
    ap.add_argument("--top", type=int, default=8)
    ap.add_argument("--idle", type=int, default=3, help="starts whose idle memory is read")
    ap.add_argument("--fresh", action="store_true", help="each start with a new, empty data folder")
    ap.add_argument("agents", nargs="+")
    args = ap.parse_args()
    os.sched_setaffinity(0, {args.client_core})

    scratch = tempfile.mkdtemp(prefix="start_idle.")
    try:
        times = {a: [] for a in args.agents}
        cpu = {a: [] for a in args.agents}
        folders = {}
        for a in args.agents:
            folders[a] = os.path.join(scratch, f"data{len(folders)}")
            os.mkdir(folders[a])
            if args.fresh:
                continue
            env = dict(os.environ, KELTO_DATA_DIR=folders[a])
            port = free_port()
            p = start([a, "--standalone", "--port", str(port)], env, args.core)
            if not wait_health(port, p):
                raise SystemExit(f"{a}: no /health")
            stop(p)  # the folder now holds a database and settings
        for i in range(args.runs):
            for a in args.agents:
                if args.fresh:
                    shutil.rmtree(folders[a])
                    os.mkdir(folders[a])
                env = dict(os.environ, KELTO_DATA_DIR=folders[a])
                port = free_port()
                t0 = time.perf_counter_ns()
                p = start([a, "--standalone", "--port", str(port)], env, args.core)
                if not wait_health(port, p):
                    raise SystemExit(f"{a}: no /health")
                times[a].append((time.perf_counter_ns() - t0) / 1e6)
                cpu[a].append(cpu_ms(p.pid))
                if i < args.idle:
                    time.sleep(1)
                    st = status_kb(p.pid)
                    print(f"{a}: idle {st['VmRSS'] / 1024:.1f} MB (file {st['RssFile'] / 1024:.1f}, "
                          f"anon {st['RssAnon'] / 1024:.1f}), {st['Threads']} threads")
                    if i == 0:
                        top, libs = top_mappings(p.pid, args.top)
                        print(f"   {libs} libraries; " + ", ".join(f"{k} {v / 1024:.2f}" for k, v in top))
                stop(p)
        if args.bare:
            port = free_port()
            p = subprocess.Popen(["taskset", "-c", str(args.core), args.bare, str(port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_health(port, p):
                raise SystemExit("bare server: no /health")
            time.sleep(1)
            st = status_kb(p.pid)
            top, libs = top_mappings(p.pid, args.top)
            print(f"bare Beast server: idle {st['VmRSS'] / 1024:.1f} MB (file {st['RssFile'] / 1024:.1f}, "
                  f"anon {st['RssAnon'] / 1024:.1f}), {libs} libraries")
            stop(p)
        for a in args.agents:
            t = sorted(times[a])
            print(f"{a}: exec to first 200 of /health over {len(t)} starts: median {statistics.median(t):.1f} ms, "
                  f"min {t[0]:.1f}, p90 {t[int(0.9 * (len(t) - 1))]:.1f}, max {t[-1]:.1f}; "
                  f"CPU until then median {statistics.median(cpu[a]):.1f} ms")
        print(f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
