#!/usr/bin/env python3
"""Installs the pinned coding CLIs of tests/cli into a build folder from the npm registry.

   install_real_cli.py <tests/cli folder> <destination> <npm cache folder>

The lock file pins every package; a network error gets one retry. When the install fails, the
reason is one line: the package npm could not get and npm's error. With CI set that line fails
this step; elsewhere it goes to <destination>/skip-reason, which the real-CLI tests give when they
skip, and the step passes.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import npm_install  # noqa: E402

src, dest, cache = (os.path.abspath(a) for a in sys.argv[1:4])
in_ci = os.environ.get("CI", "") not in ("", "0", "false")
os.makedirs(dest, exist_ok=True)
reason_path = os.path.join(dest, "skip-reason")
if os.path.exists(reason_path):
    os.remove(reason_path)
binaries = [os.path.join(dest, "node_modules", ".bin", b) for b in ("claude", "codex", "gemini", "kimi", "node")]


def give_up(reason):
    if in_ci:
        sys.stderr.write("real CLI install failed: " + reason + "\n")
        sys.exit(1)
    with open(reason_path, "w") as f:
        f.write(reason)
    print("real CLI stage skipped: " + reason)
    sys.exit(0)


npm_install.copy_sources(src, dest, [])
if npm_install.installed(dest, binaries):
    print("real CLI already installed in " + dest)
    sys.exit(0)
started = time.monotonic()
# The CLIs' own install scripts run, as in a user's install.
failure = npm_install.npm_ci(dest, cache)
if failure:
    give_up(failure)
for binary in binaries:
    if not os.path.exists(binary):
        give_up(os.path.basename(binary) + ": npm ci finished but " + binary + " is missing")
print(f"real CLI installed in {time.monotonic() - started:.1f} s")
