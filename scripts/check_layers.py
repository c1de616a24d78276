#!/usr/bin/env python3
"""Checks the direction of #include lines between the folders of agent/.

Rules (docs/architecture.md, "Layers"):
  base      includes only base.
  core      includes base and core, plus the shared leaf record headers in LEAF_RECORDS.
  subsystem includes base, core, and the service headers (top-level headers) of other
            subsystems, never another subsystem's sub-folders and never app.
  app       includes anything.
  manager/mesh (the mesh link's package) includes only base and itself.
No folder cycle among the subsystems. A folder's tests/ count as that folder and may also use
the test kit (tests/support, tests/fakes) and the test fixtures of folders it may include.

The desktop app (desktop/, beside agent/):
  desktop       includes only agent's base ("base/...") and itself ("desktop/..."); its tests may
                also use the test kit and their own fakes.
  desktop/core  includes no GUI toolkit header (<gtk/...>, <gdk/...>, <webkit/...>).
  agent/        never includes desktop.

Usage: check_layers.py [ROOT]      check the tree at ROOT (default: the repository)
       check_layers.py --self-test run the planted cases
"""

import os
import re
import sys
import tempfile

LAYER_FOLDERS = {"base", "core", "app"}
# Record headers of a subsystem that core shares, and why: history reads return model messages.
LEAF_RECORDS = {"models/message.hpp"}
# Packages inside a subsystem that include only base and themselves.
BASE_ONLY_PACKAGES = ("manager/mesh/",)
TEST_KIT = ("support/", "fakes/")

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLE_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
GUI_HEADERS = ("gtk/", "gdk/", "webkit/", "webkit2/", "X11/", "adwaita.h")


def folder_of(rel):
    """The agent folder of a path relative to agent/ ("core/db/x.cpp" -> "core")."""
    return rel.split("/", 1)[0]


def is_test_path(rel):
    return "/tests/" in rel or rel.startswith("tests/")


def check_include(src_rel, inc):
    """The broken rule as text, or None when src_rel may include inc."""
    src = folder_of(src_rel)
    in_tests = is_test_path(src_rel)
    if inc.startswith(TEST_KIT):
        return None if in_tests else "only tests use the test kit"
    dst = folder_of(inc)
    if "/" not in inc:
        return None  # a header beside the file
    package = next((p for p in BASE_ONLY_PACKAGES if src_rel.startswith(p)), None)
    if package and dst != "base" and not inc.startswith(package):
        return f"{package[:-1]} includes only base and itself"
    if dst == src:
        return None
    if in_tests and "/tests/" in inc:
        # Another folder's fixture: allowed where that folder is.
        inc = inc.replace("/tests/", "/", 1)
    if dst == "desktop":
        return "agent never includes desktop"
    if src == "app":
        return None
    if dst == "app":
        return f"{src} never includes app"
    if src == "base":
        return "base includes nothing of the agent"
    if src == "core":
        if dst == "base" or inc in LEAF_RECORDS:
            return None
        return "core includes only base (and the shared leaf records)"
    # src is a subsystem
    if dst in ("base", "core"):
        return None
    if inc.count("/") > 1:
        return f"{src} includes only the top-level service headers of {dst}"
    return None


def source_lines(root):
    """(path relative to root, line number, line) of every C++ source below root."""
    for dirpath, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    yield rel, lineno, line


def scan(agent_dir):
    """(violations, edges): violations as (file, line, include, rule); edges folder -> folder."""
    violations = []
    edges = {}
    for rel, lineno, line in source_lines(agent_dir):
        m = INCLUDE_RE.match(line)
        if not m:
            continue
        inc = m.group(1)
        rule = check_include(rel, inc)
        if rule:
            violations.append((rel, lineno, inc, rule))
        src, dst = folder_of(rel), folder_of(inc)
        if ("/" in inc and src != dst and not inc.startswith(TEST_KIT)
                and src not in LAYER_FOLDERS and dst not in LAYER_FOLDERS):
            edges.setdefault(src, {}).setdefault(dst, (rel, lineno))
    return violations, edges


def find_cycle(edges):
    """One folder cycle as a list of folders (first == last), or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(edges.get(n, {})):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(edges):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def check_desktop_include(rel, inc, angle):
    """The broken rule for a file of desktop/ (rel relative to desktop/), or None."""
    if angle:
        if rel.startswith("core/") and inc.startswith(GUI_HEADERS):
            return "desktop/core includes no GUI toolkit header"
        return None
    if "/" not in inc:
        return None  # a header beside the file
    top = inc.split("/", 1)[0]
    if top in ("base", "desktop"):
        return None
    if is_test_path(rel) and (inc.startswith(TEST_KIT)):
        return None
    return "desktop includes only base and desktop"


def scan_desktop(desktop_dir):
    violations = []
    for rel, lineno, line in source_lines(desktop_dir):
        m = INCLUDE_RE.match(line)
        angle = False
        if not m:
            m = ANGLE_INCLUDE_RE.match(line)
            angle = True
        if not m:
            continue
        rule = check_desktop_include(rel, m.group(1), angle)
        if rule:
            violations.append((rel, lineno, m.group(1), rule))
    return violations


def check(agent_dir, out=sys.stderr):
    violations, edges = scan(agent_dir)
    for rel, lineno, inc, rule in violations:
        print(f"agent/{rel}:{lineno}: includes \"{inc}\": {rule}", file=out)
    desktop_dir = os.path.join(os.path.dirname(os.path.normpath(agent_dir)), "desktop")
    desktop_violations = scan_desktop(desktop_dir) if os.path.isdir(desktop_dir) else []
    for rel, lineno, inc, rule in desktop_violations:
        print(f"desktop/{rel}:{lineno}: includes \"{inc}\": {rule}", file=out)
    violations = violations + desktop_violations
    cycle = find_cycle(edges)
    if cycle:
        print("folder cycle: " + " -> ".join(cycle), file=out)
        for a, b in zip(cycle, cycle[1:]):
            rel, lineno = edges[a][b]
            print(f"  agent/{rel}:{lineno}: {a} includes {b}", file=out)
    return not violations and not cycle


# Planted trees: files (path under agent/ -> text) and whether the check passes.
SELF_TEST_CASES = [
    ("subsystem uses core and another service", {
        "core/config.hpp": "",
        "models/x.cpp": '#include "core/config.hpp"\n#include "session/prefs.hpp"\n',
        "session/prefs.hpp": "",
    }, True),
    ("app includes everything", {"app/entry.cpp": '#include "models/a/b.hpp"\n#include "core/x.hpp"\n'}, True),
    ("core shares the leaf record", {"core/store.hpp": '#include "models/message.hpp"\n'}, True),
    ("core includes a subsystem", {"core/store.cpp": '#include "turns/gate.hpp"\n'}, False),
    ("base includes core", {"base/log.cpp": '#include "core/config.hpp"\n'}, False),
    ("subsystem includes app", {"webui/x.cpp": '#include "app/entry.hpp"\n'}, False),
    ("subsystem reaches into internals", {"turns/x.cpp": '#include "models/detail/y.hpp"\n'}, False),
    ("folder cycle", {
        "turns/a.cpp": '#include "work/b.hpp"\n',
        "work/b.cpp": '#include "tools/c.hpp"\n',
        "tools/c.cpp": '#include "turns/a.hpp"\n',
    }, False),
    ("tests use the kit and fixtures", {
        "manager/tests/t.cpp": '#include "support/temp_dir.hpp"\n#include "core/tests/fixture.hpp"\n',
    }, True),
    ("the mesh package uses base and itself", {
        "manager/mesh/a.cpp": '#include "base/json.hpp"\n#include "manager/mesh/b.hpp"\n',
        "manager/mesh/tests/t.cpp": '#include "support/temp_dir.hpp"\n#include "manager/mesh/a.hpp"\n',
        "manager/x.cpp": '#include "manager/mesh/a.hpp"\n#include "core/config.hpp"\n',
    }, True),
    ("the mesh package includes core", {"manager/mesh/a.cpp": '#include "core/config.hpp"\n'}, False),
    ("the mesh package includes its subsystem", {"manager/mesh/a.cpp": '#include "manager/checkin.hpp"\n'}, False),
    ("code outside tests uses the kit", {"models/x.cpp": '#include "fakes/fake.hpp"\n'}, False),
    ("core tests use a subsystem", {"core/tests/t.cpp": '#include "manager/history.hpp"\n'}, False),
    ("desktop uses base and itself", {
        "../desktop/app/w.cpp": '#include "base/log.hpp"\n#include "desktop/core/settings.hpp"\n#include <gtk/gtk.h>\n',
        "../desktop/core/s.cpp": '#include "base/files.hpp"\n#include <glib.h>\n#include <libsoup/soup.h>\n',
        "../desktop/tests/fakes/f.cpp": '#include "base/http_server.hpp"\n#include "fakes/f.hpp"\n',
    }, True),
    ("desktop core includes a GUI header", {"../desktop/core/s.cpp": '#include <webkit/webkit.h>\n'}, False),
    ("desktop core includes GTK", {"../desktop/core/s.hpp": '#include <gtk/gtk.h>\n'}, False),
    ("desktop includes an agent subsystem", {"../desktop/app/w.cpp": '#include "core/config.hpp"\n'}, False),
    ("agent includes desktop", {"app/entry.cpp": '#include "desktop/core/settings.hpp"\n'}, False),
]


def self_test():
    failed = 0
    for name, files, want in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as top:
            root = os.path.join(top, "agent")
            os.makedirs(root)
            for rel, text in files.items():
                path = os.path.normpath(os.path.join(root, rel))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            with open(os.devnull, "w") as sink:
                got = check(root, out=sink)
        status = "ok" if got == want else "FAILED"
        if got != want:
            failed += 1
        print(f"{status}: {name} (passes: {got}, expected: {want})")
    print(f"layer self-test: {len(SELF_TEST_CASES) - failed} of {len(SELF_TEST_CASES)} cases as expected")
    return failed == 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return 0 if self_test() else 1
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    agent_dir = os.path.join(root, "agent")
    if check(agent_dir):
        print("layers: ok")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
