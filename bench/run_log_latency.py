#!/usr/bin/env python3
"""Time from the agent's exec to its first log line on scripts/run.sh's output, and to the
address line, over a few starts on a scratch data folder and a free loopback port.

    python3 bench/run_log_latency.py [RUNS]

The agent's exec time is its start time in /proc (clock ticks since boot), compared with the
arrival of each line on the boot-time clock, so the figure holds the relay's delay as a user sees
it. The release build must exist (scripts/run.sh builds it on the first run)."""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent_pid(parent):
    # The agent is a child of the run script (it starts it in the background).
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == parent and "kelto-agent" in stat[: stat.rindex(")")]:
            return int(name), int(fields[19]) / TICK
    return None, None


def one_run():
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, DATA_DIR=os.path.join(data, "data"), KELTO_PORT=str(free_port()))
        run = subprocess.Popen(["scripts/run.sh"], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        first = address = exec_at = None
        deadline = time.monotonic() + 300
        buf = b""
        try:
            while (first is None or address is None) and time.monotonic() < deadline:
                if exec_at is None:
                    _, exec_at = agent_pid(run.pid)
                ready, _, _ = select.select([run.stdout], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(run.stdout.fileno(), 65536)
                if not chunk:
                    break
                now = time.clock_gettime(time.CLOCK_BOOTTIME)
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if first is None and b"[kelto-agent]" in line:
                        first = now
                    if address is None and b"is listening on" in line:
                        address = now
        finally:
            os.killpg(run.pid, signal.SIGTERM)
            run.wait()
        if exec_at is None or first is None:
            return None
        return (first - exec_at) * 1000, (address - exec_at) * 1000 if address else None


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    got = [r for r in (one_run() for _ in range(runs)) if r]
    if not got:
        print("no run printed a log line")
        return 1
    firsts = sorted(r[0] for r in got)
    addrs = sorted(r[1] for r in got if r[1] is not None)
    print(f"runs: {len(got)}; exec to the first log line: median {firsts[len(firsts) // 2]:.0f} ms, "
          f"max {firsts[-1]:.0f} ms (clock ticks of {1000 / TICK:.0f} ms)")
    if addrs:
        print(f"exec to the address line: median {addrs[len(addrs) // 2]:.0f} ms, max {addrs[-1]:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
