#!/usr/bin/env python3
"""The real-peer steps of the test command: the real-CLI install when the registry cannot be
reached, and the end-of-run list of skips that fails a CI run missing a real peer."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealCLIInstallTest(unittest.TestCase):
    def run_install(self, ci):
        folder = tempfile.mkdtemp(prefix="kelto-install-")
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", folder])
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        # A registry on a loopback port nobody listens on, in place of every address of the lock
        # file, and no retries of npm's own.
        env.update({"npm_config_registry": "http://127.0.0.1:%d/" % closed_port(),
                    "npm_config_replace_registry_host": "always", "npm_config_fetch_retries": "0",
                    "npm_config_offline": "false", "npm_config_prefer_offline": "false"})
        run = subprocess.run([sys.executable, os.path.join(here, "install_real_cli.py"), os.path.join(root, "tests/cli"),
                              folder + "/real-cli", folder + "/cache"], env=env, capture_output=True, text=True,
                             timeout=600)
        return run, folder

    def test_unreachable_registry_fails_under_ci_in_one_line_naming_the_package(self):
        run, _ = self.run_install(ci=True)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        lines = run.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertRegex(lines[0], r"^real CLI install failed: (@[\w.-]+/)?[\w.-]+: .*(ECONNREFUSED|connect)")
        self.assertIn("trying once more", run.stdout)

    def test_unreachable_registry_outside_ci_leaves_the_reason_for_the_tests(self):
        run, folder = self.run_install(ci=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(folder + "/real-cli/skip-reason") as f:
            reason = f.read()
        self.assertIn("ECONNREFUSED", reason)
        self.assertIn("real CLI stage skipped: " + reason, run.stdout)


CASES = {
    "ok": '<testcase name="ok" status="run"><system-out>fine</system-out></testcase>',
    "cli": """<testcase name="Real.Claude" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>[ RUN      ] Real.Claude
real_cli.hpp:36: Skipped
real CLI not installed: @openai/codex: request to http://127.0.0.1:9/ failed
[  SKIPPED ] Real.Claude (1 ms)</system-out></testcase>""",
    "benign": """<testcase name="Signals.Child" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
<system-out>signals_test.cpp:38: Skipped
runs inside SignalWatcherTest
[  SKIPPED ] Signals.Child (0 ms)</system-out></testcase>""",
    "soak": """<testcase name="soak.pg_outage" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
<system-out>pg-outage: scratch folder /tmp/x
SKIP: PostgreSQL 15 programs missing (scripts/bootstrap.sh installs postgresql-15): initdb</system-out></testcase>""",
}


def results(*names):
    return '<?xml version="1.0"?>\n<testsuite name="x">\n' + "\n".join(CASES[n] for n in names) + "\n</testsuite>\n"


class SkippedTestsTest(unittest.TestCase):
    def list_skips(self, results, ci, reports=None):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False) as f:
            f.write(results)
        self.addCleanup(os.remove, f.name)
        env = dict(os.environ)
        env.pop("CI", None)
        if ci:
            env["CI"] = "true"
        args = [f.name]
        if reports is not None:
            folder = tempfile.mkdtemp(prefix="kelto-gtest-")
            self.addCleanup(subprocess.run, ["rm", "-rf", "--", folder])
            os.makedirs(os.path.join(folder, "store_tests"))
            for name, text in reports.items():
                with open(os.path.join(folder, "store_tests", name), "w") as r:
                    r.write(text)
            args.append(folder)
        return subprocess.run([sys.executable, os.path.join(root, "scripts/skipped_tests.py")] + args, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_skipped_cases_of_a_suite_come_from_its_googletest_report(self):
        # A suite is one ctest entry that passed; only its report says which case skipped and why.
        report = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="StoreTest">
<testcase name="Reads/PostgreSQL" status="run" result="skipped" classname="StoreTest">
<skipped message="pg_cluster.cpp:80&#x0A;PostgreSQL test cluster unavailable: initdb failed"/></testcase>
<testcase name="Reads/SQLite" status="run" result="completed" classname="StoreTest"/>
<testcase name="Other" status="run" result="skipped" classname="StoreTest">
<skipped message="store_test.cpp:12&#x0A;needs two cores"/></testcase>
</testsuite></testsuites>"""
        for ci, code in ((False, 0), (True, 1)):
            run = self.list_skips(results("ok"), ci, {"StoreTest.xml": report, "Broken.xml": "<testsuites"})
            self.assertEqual(run.returncode, code, run.stdout)
            self.assertIn("Skipped tests (3):", run.stdout)
            self.assertIn("StoreTest.Reads/PostgreSQL [real peer]: PostgreSQL test cluster unavailable: initdb failed",
                          run.stdout)
            self.assertIn("StoreTest.Other: needs two cores", run.stdout)
            self.assertIn("Broken.xml: unreadable report", run.stdout)

    def test_each_skip_is_listed_with_its_reason_and_real_peers_fail_only_under_ci(self):
        for ci, code in ((False, 0), (True, 1)):
            run = self.list_skips(results("ok", "cli", "benign", "soak"), ci)
            self.assertEqual(run.returncode, code, run.stdout)
            self.assertIn("Skipped tests (3):", run.stdout)
            self.assertIn("Real.Claude [real peer]: real CLI not installed: @openai/codex: request to", run.stdout)
            self.assertIn("Signals.Child: runs inside SignalWatcherTest", run.stdout)
            self.assertIn("soak.pg_outage [real peer]: PostgreSQL 15 programs missing", run.stdout)

    def test_skips_of_no_real_peer_pass_under_ci(self):
        run = self.list_skips(results("ok", "benign"), True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("Skipped tests (1):", run.stdout)
        run = self.list_skips(results("ok"), True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("Skipped tests: none", run.stdout)

    def test_missing_results_fail_under_ci(self):
        run = subprocess.run([sys.executable, os.path.join(root, "scripts/skipped_tests.py"), "/nonexistent.xml"],
                             env={**os.environ, "CI": "true"}, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1, run.stdout)


if __name__ == "__main__":
    unittest.main()
