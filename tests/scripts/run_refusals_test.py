#!/usr/bin/env python3
"""scripts/run.sh refusing bad input: each case ends it with one line on standard error and a
non-zero status before anything is built, and the data folder is left exactly as it was."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from loopback_port import free_port

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "run.sh")
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def listening_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def snapshot(path):
    """Every name below path with its type, size and modification time; None when absent."""
    if not os.path.lexists(path):
        return None
    if not os.path.isdir(path):
        st = os.lstat(path)
        return {"": (st.st_mode, st.st_size, st.st_mtime_ns)}
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames + [""]:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            out[os.path.relpath(full, path)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return out


class RunRefusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelto-run-")
        os.chmod(self.tmp, 0o755)
        self.sockets = []
        # A start that got past its checks would build: this cmake says so and stops it at once.
        self.stubs = os.path.join(self.tmp, "stubs")
        os.mkdir(self.stubs)
        with open(os.path.join(self.stubs, "cmake"), "w") as f:
            f.write("#!/bin/sh\necho 'cmake ran'\nexit 97\n")
        os.chmod(os.path.join(self.stubs, "cmake"), 0o755)

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(self.tmp)

    def taken(self):
        s = listening_socket()
        self.sockets.append(s)
        return s.getsockname()[1]

    def data_dir(self, config=None):
        path = tempfile.mkdtemp(prefix="data-", dir=self.tmp)
        if config is not None:
            with open(os.path.join(path, "config.json"), "wb") as f:
                f.write(config)
        return path

    def run_script(self, data, args=(), env=None, as_nobody=False):
        full = {k: v for k, v in os.environ.items()
                if not k.endswith("PORT") and not k.endswith("DATA_DIR")}
        full["DATA_DIR"] = data
        full["PATH"] = self.stubs + os.pathsep + full.get("PATH", "")
        full.update(env or {})
        cmd = [SCRIPT, *args]
        if as_nobody:
            cmd = [*AS_NOBODY, *cmd]
        return subprocess.run(cmd, env=full, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def assert_refused(self, data, wants, **kwargs):
        before = snapshot(data)
        res = self.run_script(data, **kwargs)
        self.assertNotEqual(res.returncode, 0, res.stderr)
        lines = res.stderr.splitlines()
        self.assertEqual(len(lines), 1, res.stderr)
        self.assertTrue(lines[0].startswith("kelto-agent: "), lines[0])
        for want in wants:
            self.assertIn(want, lines[0])
        # Nothing was configured, built or started: the build prints to standard output.
        self.assertEqual(res.stdout, "")
        self.assertEqual(snapshot(data), before)

    def test_config_that_does_not_parse(self):
        cases = [
            ("trailing comma", b'{"webui_enabled": true,}',
             "does not parse: Expecting property name"),
            ("cut short", b'{"port": 8', "does not parse"),
            ("not an object", b'["webui_enabled"]', "does not parse as a settings object"),
            ("NaN", b'{"max_tokens": NaN}', "does not parse: NaN is not JSON"),
            ("not UTF-8", b'{"agent_name": "\xff"}', "does not parse: not UTF-8"),
            ("comment", b'// mine\n{}', "does not parse"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                data = self.data_dir(text)
                self.assert_refused(data, [os.path.join(data, "config.json"), want])

    def test_data_folder_that_cannot_be_used(self):
        path = os.path.join(self.tmp, "data")
        with open(path, "w") as f:
            f.write("x")
        self.assert_refused(path, ["the data folder", "is not a folder"])
        os.remove(path)

        data = self.data_dir(b"{}")
        if os.geteuid() == 0:
            # Root reads any folder: the script runs as nobody, the folder root's own.
            probe = subprocess.run([*AS_NOBODY, "test", "-x", SCRIPT])
            if probe.returncode != 0:
                self.skipTest("nobody cannot reach the checkout")
            os.chmod(data, 0o700)
            self.assert_refused(data, ["cannot read the data folder", "Permission denied"],
                                as_nobody=True)
        else:
            os.chmod(data, 0)
            self.assert_refused(data, ["cannot read the data folder", "Permission denied"])

    def test_port_already_taken(self):
        # The port is the agent's: --port over config.json over KELTO_PORT; the one taken is named.
        # Each case: config.json, environment and arguments from the taken port t and a free f.
        cases = [
            ("from --port", None, lambda t, f: {}, lambda t, f: ["--port", str(t)], "(from --port)"),
            ("from --port over KELTO_PORT", None, lambda t, f: {"KELTO_PORT": str(f)},
             lambda t, f: ["--port", str(t)], "(from --port)"),
            ("from KELTO_PORT", None, lambda t, f: {"KELTO_PORT": str(t)}, lambda t, f: [],
             "(from KELTO_PORT)"),
            ("from config.json over KELTO_PORT", lambda t, f: b'{"port": %d}' % t,
             lambda t, f: {"KELTO_PORT": str(f)}, lambda t, f: [], "(from config.json)"),
            ("from --port over config.json", lambda t, f: b'{"port": %d}' % f,
             lambda t, f: {}, lambda t, f: ["--port", str(t)], "(from --port)"),
            ("an empty KELTO_PORT falls through", None,
             lambda t, f: {"KELTO_PORT": "", "OSTRABEL_PORT": str(t)}, lambda t, f: [],
             "(from OSTRABEL_PORT)"),
        ]
        for name, config, env, args, source in cases:
            with self.subTest(name):
                taken, free = self.taken(), free_port()
                data = self.data_dir(config(taken, free) if config else None)
                self.assert_refused(data, [f"port {taken} {source} is already in use"],
                                    env=env(taken, free), args=args(taken, free))

        # A data folder that does not exist yet is not made for a start that cannot happen.
        taken = self.taken()
        missing = os.path.join(self.tmp, "new")
        self.assert_refused(missing, ["already in use"], args=["--port", str(taken)])
        self.assertFalse(os.path.lexists(missing))

        data = self.data_dir()
        self.assert_refused(data, ["port 70000 (from --port) is not a TCP port"],
                            args=["--port", "70000"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
