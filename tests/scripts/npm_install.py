#!/usr/bin/env python3
"""Installs the locked npm packages of a test folder into a build folder.

   npm_install.py <source folder> <destination> <npm cache folder> [file ...]

Copies package.json, package-lock.json and the named files of the source folder into the
destination, then runs npm ci there with the given cache, unless the installed packages already
match the lock file. The source tree is never written, so a read-only checkout runs the tests.
Any failure fails the step, with npm's error in one line.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

NETWORK = re.compile(r"ENOTFOUND|EAI_AGAIN|ECONNRESET|ECONNREFUSED|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|"
                     r"socket hang up|network|fetch failed", re.I)
# A package named in npm's error: the path of a registry or tarball address.
PACKAGE = re.compile(r"https?://[^/\s]+/((?:@[^/\s%]+(?:%2[fF]|/))?[^/\s@%-][^/\s]*?)(?:/-/|[\s/]|$)")


def copy_sources(src, dest, names):
    os.makedirs(dest, exist_ok=True)
    for name in ("package.json", "package-lock.json", *names):
        shutil.copyfile(os.path.join(src, name), os.path.join(dest, name))


def installed(dest, binaries=()):
    """Whether dest/node_modules holds every package of the lock file at its locked version."""
    have_path = os.path.join(dest, "node_modules", ".package-lock.json")
    if not os.path.exists(have_path) or not all(os.path.exists(b) for b in binaries):
        return False
    with open(os.path.join(dest, "package-lock.json")) as f:
        wanted = json.load(f)["packages"]
    with open(have_path) as f:
        have = json.load(f).get("packages", {})
    # Optional packages of other platforms are in the lock file but never installed here.
    return all(have.get(k, {}).get("version") == v.get("version") for k, v in wanted.items()
               if k and not (v.get("optional") and k not in have))


def one_line(text):
    """npm's error code and its first message line, without the stack and the log hints."""
    lines = [re.sub(r"^npm (error|ERR!) ?", "", l).strip() for l in text.splitlines()]
    lines = [l for l in lines if l]
    code = next((l[5:] for l in lines if l.startswith("code ")), "")
    message = next((l for l in lines if not re.match(r"(code|syscall|errno|at) |[{}]|A complete log|Log files", l)), "")
    line = ": ".join(p for p in (code, message) if p)
    return line[:600] or "npm ci failed without a message"


def package_of(text, pinned):
    m = PACKAGE.search(text)
    if m:
        return m.group(1).replace("%2f", "/").replace("%2F", "/")
    return next((name for name in pinned if name in text), ", ".join(pinned))


def npm_ci(dest, cache, extra=()):
    """Runs npm ci in dest, once more after a network error. None when it worked, else the
    failure in one line: the package npm could not get and npm's error."""
    npm = shutil.which("npm")
    if npm is None:
        return "npm: not on PATH (scripts/bootstrap.sh installs it)"
    with open(os.path.join(dest, "package.json")) as f:
        pinned = list(json.load(f).get("dependencies", {}))
    for attempt in (1, 2):
        run = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error", "--cache", cache, *extra],
                             cwd=dest, capture_output=True, text=True, timeout=540)
        if run.returncode == 0:
            return None
        text = run.stderr + run.stdout
        if attempt == 1 and NETWORK.search(text):
            print("npm ci: network error, trying once more: " + one_line(text))
            continue
        return package_of(text, pinned) + ": " + one_line(text)


def main():
    src, dest, cache = (os.path.abspath(a) for a in sys.argv[1:4])
    copy_sources(src, dest, sys.argv[4:])
    if installed(dest):
        return 0
    started = time.monotonic()
    failure = npm_ci(dest, cache, ["--ignore-scripts"])
    if failure:
        sys.stderr.write("npm install of " + src + " failed: " + failure + "\n")
        return 1
    print(f"npm packages of {src} installed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
