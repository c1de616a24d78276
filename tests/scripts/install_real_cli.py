#!/usr/bin/env python3
"""Installs the pinned coding CLIs of tests/cli into a build folder, from the local npm cache only.

   install_real_cli.py <tests/cli folder> <destination>

It never reaches the network: when a pinned package is not in the cache it writes the reason to
<destination>/skip-reason, which the real-CLI tests give when they skip, and exits 0. Any other
failure of the install is a failure of this step.
"""
import json
import os
import shutil
import subprocess
import sys

src, dest = sys.argv[1], sys.argv[2]
os.makedirs(dest, exist_ok=True)
reason_path = os.path.join(dest, "skip-reason")
if os.path.exists(reason_path):
    os.remove(reason_path)


def skip(reason):
    with open(reason_path, "w") as f:
        f.write(reason)
    print("real CLI stage skipped: " + reason)
    sys.exit(0)


with open(os.path.join(src, "package.json")) as f:
    pinned = ", ".join(f"{k}@{v}" for k, v in json.load(f)["dependencies"].items())

lock = os.path.join(src, "package-lock.json")
installed_lock = os.path.join(dest, "node_modules", ".package-lock.json")
binaries = [os.path.join(dest, "node_modules", ".bin", b) for b in ("claude", "codex", "gemini", "kimi", "node")]
with open(lock) as f:
    wanted = json.load(f)["packages"]
if os.path.exists(installed_lock) and all(os.path.exists(b) for b in binaries):
    with open(installed_lock) as f:
        have = json.load(f).get("packages", {})
    if all(have.get(k, {}).get("version") == v.get("version") for k, v in wanted.items() if k):
        print("real CLI already installed: " + pinned)
        sys.exit(0)

npm = shutil.which("npm")
if npm is None:
    skip("npm is not on PATH")
for name in ("package.json", "package-lock.json"):
    shutil.copyfile(os.path.join(src, name), os.path.join(dest, name))
run = subprocess.run([npm, "ci", "--offline", "--no-audit", "--no-fund", "--loglevel=error"], cwd=dest,
                     capture_output=True, text=True, timeout=540)
if run.returncode != 0:
    text = run.stderr + run.stdout
    if "ENOTCACHED" in text:
        skip(pinned + " is not in the local npm cache (npm ci --offline)")
    sys.stderr.write(text)
    sys.exit(1)
for binary in binaries:
    if not os.path.exists(binary):
        sys.stderr.write("npm ci finished but " + binary + " is missing\n")
        sys.exit(1)
print("real CLI installed: " + pinned)
