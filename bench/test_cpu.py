#!/usr/bin/env python3
"""CPU time of each test entry of a built test tree: user and system seconds of the entry's
process and every descendant it waited for (a browser, an agent, a peer), from wait4.

Usage: bench/test_cpu.py BUILD_DIR [JOBS] [REGEX]

Runs the entries as ctest would (command, working folder, environment), fixture set-ups first and
one at a time, entries sharing a resource lock one at a time, the rest JOBS at once. Prints the
entries by CPU, then the totals by label. Run it on a tree whose fixtures are already installed
(after one ctest run), with nothing else on the machine.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor


def props(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def run(test, base_env):
    p = props(test)
    env = dict(base_env)
    for item in p.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    start = time.monotonic()
    child = subprocess.Popen(test["command"], cwd=p.get("WORKING_DIRECTORY"), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return {"name": test["name"], "labels": p.get("LABELS", []), "user": usage.ru_utime,
            "sys": usage.ru_stime, "wall": time.monotonic() - start, "rc": child.returncode}


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    pattern = re.compile(sys.argv[3]) if len(sys.argv) > 3 else None
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    tests = [t for t in json.loads(listing)["tests"] if "command" in t]
    if pattern:
        tests = [t for t in tests if pattern.search(t["name"])]
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS",
                   "detect_leaks=1:abort_on_error=1:strict_string_checks=1:handle_sigill=1:intercept_tls_get_addr=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    setups = [t for t in tests if "FIXTURES_SETUP" in props(t)]
    rest = [t for t in tests if "FIXTURES_SETUP" not in props(t)]
    results = [run(t, env) for t in setups]
    locks = defaultdict(threading.Lock)

    def locked(test):
        names = sorted(props(test).get("RESOURCE_LOCK", []))
        held = [locks[n] for n in names]
        for lock in held:
            lock.acquire()
        try:
            return run(test, env)
        finally:
            for lock in reversed(held):
                lock.release()

    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results += list(pool.map(locked, rest))
    wall = time.monotonic() - start

    results.sort(key=lambda r: r["user"] + r["sys"], reverse=True)
    print(f"{'cpu s':>8} {'user':>8} {'sys':>8} {'wall':>7}  entry")
    for r in results:
        mark = "" if r["rc"] == 0 else f"  (exit {r['rc']})"
        print(f"{r['user'] + r['sys']:8.1f} {r['user']:8.1f} {r['sys']:8.1f} {r['wall']:7.1f}  {r['name'][:90]}{mark}")
    by_label = defaultdict(lambda: [0.0, 0.0, 0])
    for r in results:
        for label in r["labels"] or ["(none)"]:
            by_label[label][0] += r["user"]
            by_label[label][1] += r["sys"]
            by_label[label][2] += 1
    print()
    for label, (user, system, count) in sorted(by_label.items(), key=lambda kv: -(kv[1][0] + kv[1][1])):
        print(f"{label:>12}: {user + system:8.1f} s CPU ({user:.1f} user, {system:.1f} sys) in {count} entries")
    user = sum(r["user"] for r in results)
    system = sum(r["sys"] for r in results)
    print(f"{'all':>12}: {user + system:8.1f} s CPU ({user:.1f} user, {system:.1f} sys) in {len(results)} entries, "
          f"{wall:.0f} s wall at {jobs} at once after the set-ups")


if __name__ == "__main__":
    main()
