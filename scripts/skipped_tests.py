#!/usr/bin/env python3
"""Lists the tests a ctest run skipped, each with its reason, from ctest's JUnit file and the
GoogleTest XML reports of the test programs' suites (one ctest entry runs a whole suite, so ctest
itself does not see a skipped case).

   skipped_tests.py <ctest --output-junit file> [<folder of GoogleTest XML reports>]

With CI set it fails when one of them is a real-peer test: one that skipped because a real
component (a coding CLI, the MCP SDK, PGlite, a PostgreSQL cluster, Chromium, Xvfb,
nats-server) was not there. Those tests say so in their skip reason, in the words below.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

# The words a real-peer test's skip reason holds.
REAL_PEER = ("real CLI", "MCP SDK", "PGlite server unavailable", "PostgreSQL test cluster unavailable",
             "PostgreSQL 15 programs missing", "Chromium missing", "Xvfb missing", "nats-server missing")

REASONS = (
    re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \]", re.S),  # GoogleTest
    re.compile(r"^(?:SKIP|Skipped): (.*)$", re.M),  # scripts, and tests that cannot be set up here
    re.compile(r"# SKIP (.*)$", re.M),  # node's test runner
)


def reason_of(output, how):
    if how == "Fixture dependency failed":  # a failed set-up step, which ctest reports as failed
        return "not run: " + " ".join(output.split())
    for pattern in REASONS:
        m = pattern.search(output)
        if m and m.group(1).strip():
            return " ".join(m.group(1).split())
    lines = [l.strip() for l in output.splitlines() if l.strip()]
    return "no reason given (%s%s)" % (how, ": " + lines[-1] if lines else "")


def gtest_skips(folder):
    """(name, reason) of every skipped case in the GoogleTest reports below folder."""
    out = []
    for dirpath, _, files in os.walk(folder):
        for f in sorted(files):
            if not f.endswith(".xml"):
                continue
            try:
                root = ET.parse(os.path.join(dirpath, f)).getroot()
            except (OSError, ET.ParseError) as e:
                out.append((os.path.join(dirpath, f), "unreadable report (%s)" % e))
                continue
            for case in root.iter("testcase"):
                skipped = case.find("skipped")
                if skipped is None:
                    continue
                # The message is "file:line" and the reason on the lines after it.
                lines = skipped.get("message", "").split("\n")
                if len(lines) > 1 and re.match(r"^\S+:\d+$", lines[0]):
                    lines = lines[1:]
                why = " ".join(" ".join(lines).split()) or "no reason given"
                out.append(("%s.%s" % (case.get("classname", "?"), case.get("name", "?")), why))
    return out


def main():
    in_ci = os.environ.get("CI", "") not in ("", "0", "false")
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print("skipped tests: no ctest results to read (%s)" % e)
        return 1 if in_ci else 0
    skipped = []
    for case in root.iter("testcase"):
        if case.get("status") != "skipped" and case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        how = case.find("skipped").get("message", "") if case.find("skipped") is not None else ""
        skipped.append((case.get("name", "?"), reason_of(out, how)))
    if len(sys.argv) > 2:
        skipped += gtest_skips(sys.argv[2])
    if not skipped:
        print("Skipped tests: none")
        return 0
    peers = [(n, r) for n, r in skipped if any(w in r for w in REAL_PEER)]
    print("Skipped tests (%d):" % len(skipped))
    for name, why in sorted(skipped):
        mark = " [real peer]" if (name, why) in peers else ""
        print("  %s%s: %s" % (name, mark, why))
    if peers and in_ci:
        print("%d real-peer test(s) skipped under CI: each must run here" % len(peers))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
