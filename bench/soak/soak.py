#!/usr/bin/env python3
"""Soak, load and crash runs of the whole agent against the fake model of tests/fakes.

  soak.py soak      --turns N            turns through the durable queue on 8 conversations,
                                         sampled every --sample-every turns
  soak.py crash     --turns N --kills K  the same, with the agent killed (--signal KILL) or
                                         stopped (--signal TERM) K times and started again
  soak.py pg-outage --turns N            on a PostgreSQL cluster of its own, stopped with
                                         "pg_ctl stop -m immediate" for --down seconds mid-run
  soak.py load                           paced streams with many followers, wrk on /health and
                                         history readers at the same time
  soak.py slow                           followers that read one byte a second
  soak.py chaos     --rounds N           live turns whose reader drops the connection mid-stream,
                                         and conversations deleted while their turn runs

Every mode ends with the checks from the database: one user row per acknowledged message, no
queue row left undelivered, no activity record left running, and (SQLite) integrity_check ok.
It exits 1 when a check fails. Only loopback traffic; it ends only the processes it started.
"""

import argparse
import csv
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "scripts"))
from loopback_port import free_port  # noqa: E402

PASSWORD = "pw-soak-1"
PG_BIN = "/usr/lib/postgresql/15/bin"


def log(*args):
    print(*args, flush=True)


def handled_by_lock(body):
    """Whether a queue POST's 200 is the chat lock's notice rather than a stored message."""
    try:
        answer = json.loads(body)
    except ValueError:
        return False
    return isinstance(answer, dict) and answer.get("handled") is True


def poll(cond, timeout, step=0.01):
    """Polls cond until it is true or the deadline passes; the last value."""
    end = time.monotonic() + timeout
    while True:
        got = cond()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


def percentile(values, p):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))]


def loadavg():
    return os.getloadavg()[0]


class Failure(Exception):
    pass


class Skip(Exception):
    pass


class Unavailable(Exception):
    """A 503 while the database is away: the same request is tried again."""


# ---- processes ----

class Fake:
    def __init__(self, binary, folder, chunk_ms):
        script = os.path.join(folder, "soak-model.json")
        with open(script, "w") as f:
            json.dump({"soak_model": {"chunk_ms": chunk_ms}}, f)
        self.log = open(os.path.join(folder, "fake.log"), "wb")
        self.proc = subprocess.Popen([binary, "--script", script, "--forget-requests"],
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        if "listening on" not in line:
            raise Failure("fake model did not start: " + line)
        self.url = line.split()[-1]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.log.close()


class Agent:
    def __init__(self, binary, folder, env_extra):
        self.binary = binary
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.port = free_port()
        self.env = dict(os.environ)
        for sub in ("home", "xdg-data", "xdg-state", "xdg-config", "xdg-cache"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.env.update({"KELTO_DATA_DIR": self.data, "HOME": os.path.join(folder, "home"),
                         "XDG_DATA_HOME": os.path.join(folder, "xdg-data"),
                         "XDG_STATE_HOME": os.path.join(folder, "xdg-state"),
                         "XDG_CONFIG_HOME": os.path.join(folder, "xdg-config"),
                         "XDG_CACHE_HOME": os.path.join(folder, "xdg-cache"), "NO_PROXY": "*"})
        self.env.update(env_extra)
        self.log_path = os.path.join(folder, "agent.log")
        self.proc = None
        self.generation = 0
        self.up = threading.Event()

    def start(self):
        with open(self.log_path, "ab") as out:
            self.proc = subprocess.Popen([self.binary, "--standalone", "--port", str(self.port)],
                                         env=self.env, cwd=self.data, stdout=out, stderr=out)
        if not poll(lambda: self.health() == 200 or self.proc.poll() is not None, 120, 0.02) \
                or self.proc.poll() is not None:
            raise Failure("agent did not start; log: " + self.log_path)
        self.generation += 1
        self.up.set()

    def health(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            c.request("GET", "/health")
            status = c.getresponse().status
            c.close()
            return status
        except (OSError, http.client.HTTPException):
            return 0

    def signal_stop(self, sig):
        """Sends sig and waits for the exit; (seconds, exit code)."""
        self.up.clear()
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        return time.monotonic() - t0, code

    def fd_targets(self):
        out = []
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (self.pid, fd)))
            except OSError:
                pass  # closed meanwhile
        return sorted(out)

    def thread_names(self):
        """Thread names with counts: which thread stayed, when the count is off."""
        names = []
        for t in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.pid, t)) as f:
                    names.append(f.read().strip())
            except OSError:
                pass  # ended meanwhile
        return ", ".join("%s x%d" % (n, names.count(n)) for n in sorted(set(names)))

    @property
    def pid(self):
        return self.proc.pid

    def sample(self):
        status = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                status[k] = v.split()[0] if v.split() else ""
        targets = self.fd_targets()
        fds = len(targets)
        db = sum(1 for t in targets if t.startswith(os.path.join(self.data, "agent.db")))
        return {"db_fds": db, "rss_kb": int(status.get("VmRSS", 0)), "anon_kb": int(status.get("RssAnon", 0)),
                "threads": int(status.get("Threads", 0)), "fds": fds, "pool": self.model_connections()}

    model_port = 0

    def model_connections(self):
        """Connections to the model: the client keeps up to 8 idle per origin for reuse."""
        if not self.model_port:
            return 0
        ss = subprocess.run(["ss", "-tanp", "state", "established", "dst", "127.0.0.1:%d" % self.model_port],
                            capture_output=True, text=True).stdout
        return sum(1 for l in ss.splitlines() if "pid=%d," % self.pid in l)


class PgCluster:
    """A throwaway PostgreSQL 15 cluster on loopback, as nobody when run as root."""

    def __init__(self, folder):
        self.dir = os.path.join(folder, "pg")
        os.makedirs(self.dir)
        self.as_user = []
        if os.geteuid() == 0:
            import pwd
            pw = pwd.getpwnam("nobody")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.as_user = ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid, "--clear-groups", "--"]
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.password = "soak@pw/1"
        self.run(["initdb", "-D", self.data, "-U", "postgres", "-E", "UTF8", "--no-locale", "--auth-local=trust",
                  "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"])
        self.start()
        self.psql("CREATE ROLE kelto LOGIN PASSWORD '%s'" % self.password, "postgres")
        self.psql("CREATE DATABASE kelto OWNER kelto", "postgres")

    def run(self, argv):
        r = subprocess.run(self.as_user + [os.path.join(PG_BIN, argv[0])] + argv[1:], cwd=self.dir,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("%s: %s%s" % (argv[0], r.stdout, r.stderr))
        return r.stdout

    def start(self):
        # Commits wait for their WAL write (synchronous_commit=on), so an immediate stop loses none;
        # no fsync, as the machine itself does not go down.
        opts = ("-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=on "
                "-c max_connections=100" % (self.port, self.dir))
        self.run(["pg_ctl", "start", "-w", "-t", "60", "-D", self.data, "-l", self.dir + "/server.log", "-o", opts])

    def stop_immediate(self):
        self.run(["pg_ctl", "stop", "-m", "immediate", "-D", self.data])

    def psql(self, sql, db="kelto"):
        r = subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-h",
                            self.dir, "-p", str(self.port), "-U", "postgres", "-d", db, "-c", sql],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("psql: " + r.stderr)
        return r.stdout

    def close(self):
        try:
            self.stop_immediate()
        except Failure:
            pass  # already down


# ---- the web UI client ----

class Web:
    def __init__(self, agent):
        self.agent = agent
        self.cookie = ""
        self.local = threading.local()

    def conn(self, fresh=False):
        c = getattr(self.local, "conn", None)
        if fresh or c is None:
            if c is not None:
                c.close()
            c = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=60)
            self.local.conn = c
        return c

    def drop(self):
        c = getattr(self.local, "conn", None)
        if c is not None:
            c.close()
            self.local.conn = None

    def request(self, method, path, body=None, timeout=60):
        headers = {"Cookie": "zkui=" + self.cookie} if self.cookie else {}
        if body is not None:
            headers["Content-Type"] = "application/json"
            headers["Origin"] = "http://127.0.0.1:%d" % self.agent.port
            body = json.dumps(body)
        for attempt in (0, 1):
            c = self.conn()
            c.timeout = timeout
            try:
                c.request(method, path, body=body, headers=headers)
                r = c.getresponse()
                return r.status, r.read(), r
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.drop()  # a kept-alive connection the server closed meanwhile
                if attempt:
                    raise
            except Exception:
                self.drop()
                raise

    def sign_in(self):
        c = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=30)
        c.request("POST", "/ui/api/login", body=json.dumps({"user": "u", "password": PASSWORD}),
                  headers={"Content-Type": "application/json", "Origin": "http://127.0.0.1:%d" % self.agent.port})
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie", "")
        if r.status != 200 or not cookie.startswith("zkui="):
            raise Failure("sign-in: %d" % r.status)
        self.cookie = cookie[5:cookie.index(";")]
        c.close()

    def enqueue(self, session, qid, text):
        status, body, _ = self.request("POST", "/ui/api/message-queue",
                                       {"session_key": session, "id": qid, "text": text})
        return status, body

    def listing(self, session):
        status, body, _ = self.request("GET", "/ui/api/message-queue?session_key=" + session)
        if status != 200:
            return None
        return json.loads(body)

    def follow(self, session, token, read_delay=0.0):
        """Reads the session's live turn to its end: ("none"|"other"|"ours"|"cut", text, events)."""
        c = http.client.HTTPConnection("127.0.0.1", self.agent.port, timeout=120)
        try:
            c.request("GET", "/ui/api/stream?session_key=" + session, headers={"Cookie": "zkui=" + self.cookie})
            r = c.getresponse()
            if r.status == 204:
                r.read()
                return "none", "", 0
            if r.status == 503:
                # Signing in is checked against the database, so an outage refuses the stream too.
                raise Unavailable(r.read()[:200])
            if r.status != 200:
                raise Failure("stream: %d %s" % (r.status, r.read()[:200]))
            text, events, done, cutoff = [], 0, None, False
            while True:
                line = r.readline()
                if not line:
                    break
                if not line.startswith(b"data: "):
                    continue
                ev = json.loads(line[6:])
                events += 1
                kind = ev.get("type")
                if kind == "chunk" and not ev.get("legacy_only"):
                    text.append(ev.get("content", ""))
                elif kind == "error" and ev.get("legacy_only"):
                    cutoff = True
                elif kind == "done":
                    done = ev
            whole = "".join(text)
            if token not in whole and (done is None or token not in json.dumps(done)):
                return "other", whole, events
            if cutoff:
                return "cutoff", whole, events
            return ("ours" if done is not None else "cut"), whole, events
        finally:
            c.close()


# ---- the database ----

class DB:
    def __init__(self, agent, pg=None, schema=None):
        self.agent, self.pg, self.schema = agent, pg, schema

    def rows(self, sql):
        if self.pg:
            out = self.pg.psql("SET search_path TO %s; %s" % (self.schema, sql))
            return [tuple(line.split("|")) for line in out.splitlines() if line]
        h = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.agent.data, "agent.db"), uri=True, timeout=30)
        try:
            return [tuple("" if v is None else str(v) for v in row) for row in h.execute(sql)]
        finally:
            h.close()

    def sizes(self):
        if self.pg:
            return 0, 0
        base = os.path.join(self.agent.data, "agent.db")
        size = lambda p: os.path.getsize(p) if os.path.exists(p) else 0
        return size(base), size(base + "-wal")


# ---- the turns ----

class Run:
    def __init__(self, args, agent, web, db, name="r"):
        self.args, self.agent, self.web, self.db = args, agent, web, db
        self.name = name  # keeps the ids and texts of two runs on one agent apart
        self.lock = threading.Lock()
        self.next_turn = 0
        self.finished = 0
        self.acked = {}  # queue id -> text
        self.latencies = []
        self.window = []
        self.cut = 0
        self.cutoffs = 0
        self.errors = []
        self.refusals = 0
        self.resumes = 0
        self.sessions = set()
        self.stop_sampling = False
        self.samples = []
        self.sample_due = args.sample_every
        self.on_turn = None  # called with the finished count, outside the lock
        # Set once the database went away: a turn running then may end without its answer saved.
        self.outage = False

    def claim(self):
        with self.lock:
            if self.next_turn >= self.args.turns:
                return None
            self.next_turn += 1
            return self.next_turn

    def text_for(self, conv, n):
        extra = ""
        if n % 10 == 0:
            extra = " [tool]"
        elif n % 50 == 25:
            extra = " [big]"
        return "soak:%s%d-n%d hello%s" % (self.name, conv, n, extra)

    def wait_up(self, deadline):
        while not self.agent.up.wait(0.5):
            if time.monotonic() > deadline:
                raise Failure("the agent did not come back")

    def session(self, conv, k):
        """Each conversation moves on to a new one every --rotate turns, so the history stays short
        of compaction and the run measures the turn path."""
        key = "webui:soak-%s%d-%d" % (self.name, conv, k // self.args.rotate)
        with self.lock:
            self.sessions.add(key)
        return key

    def turn(self, conv, n, k):
        session = self.session(conv, k)
        qid = "q-%s%d-n%d" % (self.name, conv, n)
        text = self.text_for(conv, n)
        token = "ack soak:%s%d-n%d" % (self.name, conv, n)
        deadline = time.monotonic() + self.args.turn_deadline
        t0 = time.monotonic()
        # The POST, resent under the same id until it is acknowledged: a repeat is a no-op.
        while True:
            self.wait_up(deadline)
            gen = self.agent.generation
            try:
                status, body = self.web.enqueue(session, qid, text)
            except (OSError, http.client.HTTPException):
                status, body = 0, b""
            # The chat lock's gate answers 200 with a notice and stores nothing when it cannot read
            # its state (the database is down): the message was refused, as a user would see it.
            handled = status == 200 and handled_by_lock(body)
            if status == 200 and not handled:
                with self.lock:
                    self.acked[qid] = text
                break
            if status in (500, 503, 409) or status == 0 or handled:
                with self.lock:
                    self.refusals += status != 0
                if time.monotonic() > deadline:
                    raise Failure("queue POST %s: %d %s" % (qid, status, body[:200]))
                time.sleep(0.05)
                continue
            raise Failure("queue POST %s: %d %s" % (qid, status, body[:200]))
        # Follow the turn once it has taken the row.
        other_since = None
        while time.monotonic() < deadline:
            try:
                self.wait_up(deadline)
                if gen != self.agent.generation:
                    # A restart came between: the turn may have been cut, or may yet run.
                    gen = self.agent.generation
                listing = self.web.listing(session)
                if listing is None:
                    time.sleep(0.05)
                    continue
                if any(i.get("id") == qid for i in listing["items"]):
                    other_since = None
                    if listing.get("paused") and listing.get("reason") in ("start_failed", "restart", "interrupted"):
                        # What the page offers after a failed start or a restart: the user resumes.
                        self.web.request("POST", "/ui/api/message-queue", {"session_key": session, "action": "resume"})
                        with self.lock:
                            self.resumes += 1
                    time.sleep(0.003)
                    continue
                got, _, _ = self.web.follow(session, token)
            except (OSError, http.client.HTTPException, json.JSONDecodeError, Unavailable):
                time.sleep(0.02)
                continue
            if got == "ours":
                ms = (time.monotonic() - t0) * 1000
                with self.lock:
                    self.latencies.append(ms)
                    self.window.append(ms)
                return
            if got == "cutoff":
                with self.lock:
                    self.cutoffs += 1
                continue
            if got == "other" and (self.args.kills or self.outage):
                # Taken, and the conversation's last turn, read to its end, is still not ours: ours
                # ended without its answer, or never began, and the agent keeps a finished turn for
                # late followers for a minute and a half. Ours, had it begun, would be there now.
                other_since = other_since or time.monotonic()
                if time.monotonic() - other_since > 5:
                    got = "cut"
            else:
                other_since = None
            if got in ("none", "cut") and (self.args.kills or self.outage):
                # Taken, and no turn of ours live: a kill or the outage cut it (the end checks judge it).
                if not self.agent.up.is_set():
                    continue
                with self.lock:
                    self.cut += 1
                return
            time.sleep(0.003)
        raise Failure("turn %s did not end (log %s)" % (qid, self.agent.log_path))

    def worker(self, conv):
        try:
            k = 0
            while not self.errors:
                n = self.claim()
                if n is None:
                    return
                self.turn(conv, n, k)
                k += 1
                with self.lock:
                    self.finished += 1
                    done = self.finished
                if self.on_turn:
                    self.on_turn(done)
        except Exception as e:  # the run fails with the first error of any worker
            with self.lock:
                self.errors.append("conversation %d: %r" % (conv, e))

    def maybe_sample(self, done):
        with self.lock:
            if done < self.sample_due:
                return
            self.sample_due += self.args.sample_every
            window, self.window = self.window, []
        self.take_sample(done, window)

    def take_sample(self, done, window, label=""):
        try:
            s = self.agent.sample()
        except OSError:
            return  # the agent is being restarted
        db, wal = self.db.sizes()
        row = {"turns": done, "label": label, "rss_kb": s["rss_kb"], "anon_kb": s["anon_kb"], "fds": s["fds"], "db_fds": s["db_fds"], "pool": s["pool"],
               "threads": s["threads"], "db_kb": db // 1024, "wal_kb": wal // 1024,
               "p50_ms": round(percentile(window, 0.5), 1), "p99_ms": round(percentile(window, 0.99), 1),
               "max_ms": round(max(window) if window else 0, 1), "load1": round(loadavg(), 2)}
        self.samples.append(row)
        log(("%7d %-10s %8d %8d %5d %5d %5d %7d %9d %8d %8.1f %8.1f %8.1f %6.2f" % (
            row["turns"], label, row["rss_kb"], row["anon_kb"], row["fds"], row["db_fds"], row["pool"], row["threads"], row["db_kb"],
            row["wal_kb"], row["p50_ms"], row["p99_ms"], row["max_ms"], row["load1"])))

    def drive(self):
        threads = [threading.Thread(target=self.worker, args=(c,), daemon=True) for c in range(self.args.convs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if self.errors:
            raise Failure("; ".join(self.errors[:3]))

    # ---- the end checks ----

    def resume_all(self):
        with self.lock:
            sessions = sorted(self.sessions)
        for key in sessions:
            try:
                self.web.request("POST", "/ui/api/message-queue", {"session_key": key, "action": "resume"})
            except (OSError, http.client.HTTPException):
                pass  # the check below waits for the queues anyway

    def end_checks(self):
        problems = []
        self.resume_all()
        # Rows a restart gave back run once their queue is resumed; wait for all of them.
        def drained():
            left = self.db.rows("SELECT COUNT(*) FROM chat_message_queue WHERE state<>'delivered'")
            busy = self.db.rows("SELECT COUNT(*) FROM chat_queue_state WHERE inflight<>0")
            return left[0][0] == "0" and busy[0][0] == "0"
        if not poll(drained, 120, 0.2):
            problems.append("queue rows not delivered: %s" % self.db.rows(
                "SELECT id, state, held FROM chat_message_queue WHERE state<>'delivered' LIMIT 10"))
        users = {}
        # Compaction moves what it summarised into conversations_deleted: a row there still counts.
        for content, count in self.db.rows(
                "SELECT content, COUNT(*) FROM (SELECT content FROM conversations WHERE role='user' UNION ALL "
                "SELECT content FROM conversations_deleted WHERE role='user') AS u WHERE content LIKE 'soak:%s%%' "
                "GROUP BY content" % self.name):
            users[content] = int(count)
        queue = {qid: state for qid, state in self.db.rows("SELECT id, state FROM chat_message_queue")}
        missing = [q for q, t in self.acked.items() if users.get(t, 0) == 0]
        twice = [t for t, c in users.items() if c > 1]
        lost = [q for q in self.acked if q not in queue]
        unacked = [t for t in users if t not in set(self.acked.values())]
        if missing:
            problems.append("%d acknowledged message(s) without a user row, e.g. %s" % (len(missing), missing[:5]))
        if twice:
            problems.append("%d message(s) stored more than once, e.g. %s" % (len(twice), twice[:5]))
        if lost:
            problems.append("%d queue row(s) lost, e.g. %s" % (len(lost), lost[:5]))
        if unacked:
            problems.append("%d user row(s) of messages never acknowledged, e.g. %s" % (len(unacked), unacked[:5]))
        running = self.db.rows("SELECT id FROM conversations WHERE role='user' AND activity_json LIKE "
                               "'%\"state\":\"running\"%'")
        if running:
            problems.append("%d activity record(s) left running" % len(running))
        interrupted = self.db.rows("SELECT COUNT(*) FROM conversations WHERE role='user' AND activity_json LIKE "
                                   "'%\"state\":\"interrupted\"%'")[0][0]
        if not self.db.pg:
            ok = self.db.rows("PRAGMA integrity_check")
            if ok != [("ok",)]:
                problems.append("integrity_check: %s" % ok[:5])
        log("end checks: %d acknowledged, %d user rows, %d turns cut, %d interrupted records, %d follower "
            "cut-offs, %d refused POSTs retried, %d paused queues resumed" % (
                len(self.acked), sum(users.values()), self.cut, int(interrupted), self.cutoffs, self.refusals,
                self.resumes))
        return problems


HEADER = "%7s %-10s %8s %8s %5s %5s %5s %7s %9s %8s %8s %8s %8s %6s" % (
    "turns", "", "rss_kB", "anon_kB", "fds", "db", "model", "threads", "db_kB", "wal_kB", "p50_ms", "p99_ms", "max_ms", "load1")


def write_csv(path, samples):
    if not path or not samples:
        return
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(samples[0].keys()))
        w.writeheader()
        w.writerows(samples)
    log("table written to " + path)


def setup(args, folder, pg=None):
    data = os.path.join(folder, "data")
    os.makedirs(data, mode=0o700)
    fake = Fake(args.fake, folder, args.chunk_ms)
    cfg = {"manager_token": "T", "provider": "openai_compat", "openai_compat_url": fake.url + "/v1/chat/completions",
           "anthropic_model": "fake-1", "webui_enabled": True, "webui_user": "u", "webui_password": PASSWORD}
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(cfg, f)
    schema = None
    if pg:
        schema = "soak"
        owner = "0123456789abcdef0123456789abcdef"
        pg.psql("CREATE SCHEMA %s AUTHORIZATION kelto; SET ROLE kelto; CREATE TABLE %s.kelto_database_meta "
                "(key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO %s.kelto_database_meta VALUES "
                "('owner', '%s')" % (schema, schema, schema, owner))
        with open(os.path.join(data, ".database-owner"), "w") as f:
            f.write(owner + "\n")
        with open(os.path.join(data, "database.env"), "w") as f:
            f.write('KELTO_DATABASE_ENABLED="true"\nKELTO_DATABASE_HOST="127.0.0.1"\nKELTO_DATABASE_PORT="%d"\n'
                    'KELTO_DATABASE_NAME="kelto"\nKELTO_DATABASE_USER="kelto"\nKELTO_DATABASE_PASSWORD="%s"\n'
                    'KELTO_DATABASE_SSLMODE="disable"\nKELTO_DATABASE_SCHEMA="%s"\n' % (pg.port, pg.password, schema))
        os.chmod(os.path.join(data, "database.env"), 0o600)
    env = {}
    if args.asan_quarantine_mb:
        # A small quarantine, so the sanitizer's own holding does not hide what the agent keeps.
        env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=%d" %
                               args.asan_quarantine_mb).lstrip(":")
    agent = Agent(args.agent, folder, env)
    agent.model_port = int(fake.url.rsplit(":", 1)[1])
    try:
        agent.start()
        web = Web(agent)
        web.sign_in()
    except BaseException:
        agent_stop(agent)
        fake.stop()
        raise
    return fake, agent, web, DB(agent, pg, schema)


def soak(args, folder):
    fake, agent, web, db = setup(args, folder)
    problems = []
    try:
        run = Run(args, agent, web, db)
        # Warm-up turns on the same conversations, so that lazily started parts and the pools
        # exist at their working size before the idle counts.
        warm = argparse.Namespace(**vars(args))
        warm.turns = args.warmup
        first = Run(warm, agent, web, db, "w")
        first.drive()
        base = wait_idle(agent, None, 30)
        base_targets = agent.fd_targets()
        base_threads = agent.thread_names()
        log("idle after warm-up: %d fds (%d to the model), %d threads, RSS %d kB" % (
            base["fds"], base["pool"], base["threads"], base["rss_kb"]))
        log(HEADER)
        run.take_sample(0, [], "idle")
        run.on_turn = run.maybe_sample
        t0 = time.monotonic()
        run.drive()
        secs = time.monotonic() - t0
        log("%d turns in %.0f s (%.1f turns/s), load %.2f" % (args.turns, secs, args.turns / secs, loadavg()))
        run.take_sample(args.turns, run.window, "end")
        end = wait_idle(agent, base, 60, args.thread_slack)
        run.take_sample(args.turns, [], "idle")
        # The pools' idle members are counted apart: bounded (8 kept a model origin), and kept for
        # reuse; a helper request still finishing (a title, a suggestion) may hold one more.
        if end["pool"] > 8 + args.fd_slack or end["db_fds"] > base["db_fds"] + args.fd_slack:
            problems.append("%d connections to the model, %d database descriptors after the run" % (
                end["pool"], end["db_fds"]))
        if own_fds(end) > own_fds(base) + args.fd_slack:
            extra = list(agent.fd_targets())
            for t in base_targets:
                if t in extra:
                    extra.remove(t)
            ss = subprocess.run(["ss", "-tanp"], capture_output=True, text=True).stdout.splitlines()
            mine = [" ".join(l.split()[:5]) for l in ss if "pid=%d," % agent.pid in l]
            problems.append("descriptors %d (%d outside the pools) after the run, %d (%d) idle before; new: %s; "
                            "sockets: %s" % (end["fds"], own_fds(end), base["fds"], own_fds(base), extra, mine))
        if end["threads"] > base["threads"] + args.thread_slack:
            problems.append("threads %d after the run, %d idle before; now: %s; idle before: %s" % (
                end["threads"], base["threads"], agent.thread_names(), base_threads))
        if args.after_removal:
            time.sleep(args.after_removal)  # the finished turns' 90 s replay hold: a fixed time by design
            run.take_sample(args.turns, [], "removed")
        ref = next((s for s in run.samples if s["turns"] >= args.turns // 10 and s["turns"] > 0), run.samples[0])
        last = run.samples[-1]
        growth = last["rss_kb"] - ref["rss_kb"]
        log("RSS growth after turn %d: %+d kB (bound %d kB)" % (ref["turns"], growth, args.rss_bound_kb))
        if growth > args.rss_bound_kb:
            problems.append("RSS grew by %d kB after turn %d" % (growth, ref["turns"]))
        if args.wal_bound_kb and max(s["wal_kb"] for s in run.samples) > args.wal_bound_kb:
            problems.append("WAL grew past %d kB" % args.wal_bound_kb)
        problems += run.end_checks()
        write_csv(args.csv, run.samples)
    finally:
        agent_stop(agent)
        fake.stop()
    return problems


def own_fds(sample):
    """Descriptors less the pools' idle members: the database connections' files and, per idle
    model connection, its socket and the wake-up pair of its transfer handle."""
    return sample["fds"] - sample["db_fds"] - 3 * sample["pool"]


def wait_idle(agent, base, timeout, thread_slack=None):
    """Polls until descriptors and threads stop falling (or reach base); the last sample.

    With thread_slack, a count still above base by more than that is waited out to the timeout:
    a burst's kept turn threads stay idle for 30 s before they leave, unchanged meanwhile."""
    last = agent.sample()
    end = time.monotonic() + timeout
    steady = 0
    while time.monotonic() < end:
        time.sleep(0.5)
        now = agent.sample()
        if base and own_fds(now) <= own_fds(base) and now["threads"] <= base["threads"]:
            return now
        steady = steady + 1 if (own_fds(now), now["threads"]) == (own_fds(last), last["threads"]) else 0
        last = now
        settled = thread_slack is None or now["threads"] <= base["threads"] + thread_slack
        if steady >= 14 and settled:  # 7 s unchanged: past the connection threads' 5 s wait
            break
    return last


def agent_stop(agent):
    if agent.proc and agent.proc.poll() is None:
        agent.signal_stop(signal.SIGTERM)


def crash(args, folder, pg=None):
    fake, agent, web, db = setup(args, folder, pg)
    problems = []
    stops = []
    try:
        run = Run(args, agent, web, db)
        rng = random.Random(args.seed)
        marks = sorted(rng.sample(range(max(1, args.turns // 20), args.turns - args.turns // 20), args.kills))
        sig = signal.SIGKILL if args.signal == "KILL" else signal.SIGTERM
        pending = list(marks)
        killer_lock = threading.Lock()

        def on_turn(done):
            with killer_lock:
                if not pending or done < pending[0]:
                    return
                pending.pop(0)
            # A random point: somewhere in the rounds, tool calls, queue writes and saves in flight.
            time.sleep(rng.random() * 0.2)
            secs, code = agent.signal_stop(sig)
            stops.append((secs, code))
            log("stop %d at %d turns: %s, %.2f s, exit %s" % (len(stops), done, args.signal, secs, code))
            if sig == signal.SIGTERM and (code != 0 or secs > 6):
                problems.append("SIGTERM stop %d took %.2f s, exit %s" % (len(stops), secs, code))
            agent.start()
            run.resume_all()

        run.on_turn = on_turn
        run.drive()
        problems += run.end_checks()
        if len(stops) != args.kills:
            problems.append("%d stops made of %d" % (len(stops), args.kills))
        if stops:
            log("stops: %d, longest %.2f s, exits %s" % (len(stops), max(s for s, _ in stops),
                                                         sorted(set(c for _, c in stops))))
    finally:
        agent_stop(agent)
        fake.stop()
    return problems


def pg_outage(args, folder):
    missing = [b for b in ("initdb", "pg_ctl", "psql", "postgres") if not os.access(os.path.join(PG_BIN, b), os.X_OK)]
    if missing:
        raise Skip("PostgreSQL 15 programs missing (scripts/bootstrap.sh installs postgresql-15): %s" % missing)
    pg = PgCluster(folder)
    try:
        fake, agent, web, db = setup(args, folder, pg)
        problems = []
        try:
            run = Run(args, agent, web, db)
            outage = {"done": False}
            lock = threading.Lock()

            def on_turn(done):
                with lock:
                    if outage["done"] or done < args.turns // 3:
                        return
                    outage["done"] = True
                run.outage = True
                pg.stop_immediate()
                t0 = time.monotonic()
                log("PostgreSQL stopped at %d turns" % done)
                health, refused, slow = [], [], []
                while time.monotonic() - t0 < args.down:
                    h0 = time.monotonic()
                    health.append(agent.health())
                    try:
                        c = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=40)
                        r0 = time.monotonic()
                        c.request("GET", "/ui/api/history?session_key=" + sorted(run.sessions)[0],
                                  headers={"Cookie": "zkui=" + web.cookie})
                        r = c.getresponse()
                        body = r.read()
                        refused.append((r.status, body[:120]))
                        slow.append(time.monotonic() - r0)
                        c.close()
                    except (OSError, http.client.HTTPException) as e:
                        refused.append((0, repr(e)))
                    time.sleep(max(0.0, 0.5 - (time.monotonic() - h0)))
                pg.start()
                log("PostgreSQL started again after %.1f s; /health during: %s; history during: %s; slowest %.2f s" % (
                    time.monotonic() - t0, sorted(set(health)), sorted(set(s for s, _ in refused)), max(slow or [0])))
                if any(h != 200 for h in health):
                    problems.append("/health failed while the database was down: %s" % sorted(set(health)))
                if agent.proc.poll() is not None:
                    problems.append("the agent ended while the database was down")
                run.resume_all()

            run.on_turn = on_turn
            run.drive()
            problems += run.end_checks()
            if agent.proc.poll() is not None:
                problems.append("the agent is not running at the end")
            if agent.generation != 1:
                problems.append("the agent was restarted")
        finally:
            agent_stop(agent)
            fake.stop()
        return problems
    finally:
        pg.close()


def load(args, folder):
    """Paced streams with followers, wrk on /health and history readers, all at once."""
    fake, agent, web, db = setup(args, folder)
    problems = []
    try:
        # The history conversation: 100 turns make 200 messages.
        hist = argparse.Namespace(**vars(args))
        hist.turns, hist.convs, hist.rotate = 100, 1, 100
        history = Run(hist, agent, web, db, "h")
        history.drive()
        hist_path = "/ui/api/history?session_key=" + sorted(history.sessions)[0]
        streams, followers_per = args.streams, args.followers // args.streams
        words = args.paced
        expected = {}
        results = {"ok": 0, "missed": 0, "cutoff": 0, "errors": 0}
        rlock = threading.Lock()
        chunks_seen = [0]
        t_start = time.monotonic()
        for s in range(streams):
            session = "webui:load-%d" % s
            text = "soak:L%d-n1 go [paced %d]" % (s, words)
            st, body = web.enqueue(session, "load-%d" % s, text)
            if st != 200:
                raise Failure("load POST %d: %s" % (st, body[:200]))
            expected[session] = " ".join(["ack soak:L%d-n1" % s] + ["p%d" % i for i in range(words)])

        def follower(session):
            token = "ack soak:L%s-n1" % session.split("-")[-1]
            want = expected[session]
            try:
                def attach():
                    got, whole, events = web.follow(session, token, 0)
                    return got, whole, events
                for _ in range(2000):
                    got, whole, events = attach()
                    if got == "none" or got == "other":
                        time.sleep(0.01)
                        continue
                    break
                with rlock:
                    chunks_seen[0] += events
                    if got == "cutoff":
                        results["cutoff"] += 1
                    elif got == "ours" and whole == want:
                        results["ok"] += 1
                    else:
                        results["missed"] += 1
            except Exception:
                with rlock:
                    results["errors"] += 1

        fthreads = []
        for s in range(streams):
            for _ in range(followers_per):
                t = threading.Thread(target=follower, args=("webui:load-%d" % s,), daemon=True)
                t.start()
                fthreads.append(t)
        # History readers beside wrk, while the streams run.
        hist_ms, stop_hist = [], threading.Event()

        def reader():
            w = Web(agent)
            w.cookie = web.cookie
            while not stop_hist.is_set():
                t0 = time.monotonic()
                st, _, _ = w.request("GET", hist_path)
                if st == 200:
                    hist_ms.append((time.monotonic() - t0) * 1000)
        readers = [threading.Thread(target=reader, daemon=True) for _ in range(8)]
        for r in readers:
            r.start()
        rss_peak = [0]
        stop_rss = threading.Event()

        def watch_rss():
            while not stop_rss.wait(0.2):
                try:
                    rss_peak[0] = max(rss_peak[0], agent.sample()["rss_kb"])
                except OSError:
                    return
        threading.Thread(target=watch_rss, daemon=True).start()
        wrk = subprocess.run(["wrk", "-t4", "-c32", "-d%ds" % args.wrk_seconds, "--latency",
                              "http://127.0.0.1:%d/health" % agent.port], capture_output=True, text=True)
        for t in fthreads:
            t.join(timeout=300)
        elapsed = time.monotonic() - t_start
        stop_hist.set()
        for r in readers:
            r.join()
        stop_rss.set()
        p50, p99, mx = wrk_tail(wrk.stdout)
        log("load: %d paced streams (%d chunks, %d ms apart), %d followers, load %.2f" % (
            streams, words, args.chunk_ms, len(fthreads), loadavg()))
        log("/health under load (wrk -t4 -c32 %ds): p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (
            args.wrk_seconds, p50, p99, mx))
        log("history of 200 messages, 8 readers: %d reads, p50 %.1f ms, p99 %.1f ms" % (
            len(hist_ms), percentile(hist_ms, 0.5), percentile(hist_ms, 0.99)))
        log("followers: %d whole, %d missed, %d cut off, %d errors; %.0f events/s delivered; peak RSS %d kB" % (
            results["ok"], results["missed"], results["cutoff"], results["errors"], chunks_seen[0] / elapsed,
            rss_peak[0]))
        if results["missed"] or results["errors"]:
            problems.append("followers missed events: %s" % results)
    finally:
        agent_stop(agent)
        fake.stop()
    return problems


def slow(args, folder):
    """Followers that read one byte a second beside one normal follower per stream."""
    fake, agent, web, db = setup(args, folder)
    problems = []
    socks = []
    try:
        words = args.paced
        n = args.streams
        for s in range(n):
            st, body = web.enqueue("webui:slow-%d" % s, "slow-%d" % s, "soak:S%d-n1 go [big] [paced %d]" % (s, words))
            if st != 200:
                raise Failure("slow POST %d" % st)
        # Wait for the turns to run, then attach the slow readers with a tiny receive buffer.
        poll(lambda: all(not any(i["id"] == "slow-%d" % s for i in web.listing("webui:slow-%d" % s)["items"])
                         for s in range(n)), 60, 0.05)
        for s in range(args.followers):
            k = socket.create_connection(("127.0.0.1", agent.port))
            k.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            k.sendall(("GET /ui/api/stream?session_key=webui:slow-%d HTTP/1.1\r\nHost: a\r\nCookie: zkui=%s\r\n\r\n"
                       % (s % n, web.cookie)).encode())
            socks.append(k)
        normal = []
        t0 = time.monotonic()

        def follow(s):
            got, whole, _ = web.follow("webui:slow-%d" % s, "ack soak:S%d-n1" % s)
            normal.append((got, time.monotonic() - t0))
        ts = [threading.Thread(target=follow, args=(s,)) for s in range(n)]
        for t in ts:
            t.start()
        peak = 0
        end = time.monotonic() + args.slow_seconds
        while time.monotonic() < end:
            for k in socks:
                k.setblocking(False)
                try:
                    k.recv(1)
                except (BlockingIOError, OSError):
                    pass
            peak = max(peak, agent.sample()["rss_kb"])
            time.sleep(1)
        for t in ts:
            t.join()
        closed = 0
        for k in socks:
            k.setblocking(True)
            k.settimeout(0)
            try:
                while True:
                    b = k.recv(1 << 20)
                    if not b:
                        closed += 1
                        break
            except (BlockingIOError, OSError):
                pass
        log("slow followers: %d, each reading a byte a second for %d s, %d of them closed by the agent; peak RSS "
            "%d kB; normal followers %s, slowest %.1f s; load %.2f" % (
                len(socks), args.slow_seconds, closed, peak, sorted(set(g for g, _ in normal)),
                max(t for _, t in normal), loadavg()))
        if any(g != "ours" for g, _ in normal):
            problems.append("normal followers did not get their turns: %s" % normal)
    finally:
        for k in socks:
            k.close()
        agent_stop(agent)
        fake.stop()
    return problems


def open_stream(agent, web, session, timeout=30):
    """A raw stream request read until the first chunk of the answer; the socket, or None."""
    k = socket.create_connection(("127.0.0.1", agent.port), timeout=timeout)
    k.sendall(("GET /ui/api/stream?session_key=%s HTTP/1.1\r\nHost: a\r\nCookie: zkui=%s\r\n\r\n"
               % (session, web.cookie)).encode())
    seen = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            b = k.recv(65536)
        except OSError:
            break
        if not b:
            break
        seen += b
        if b'"type":"chunk"' in seen:
            return k
        if seen.startswith(b"HTTP/1.1 204"):
            break
    k.close()
    return None


def chaos(args, folder):
    """Readers that vanish mid-stream and deletions during live turns; the agent must finish or
    drop each turn cleanly and keep nothing of a deleted conversation."""
    fake, agent, web, db = setup(args, folder)
    problems = []
    try:
        warm = argparse.Namespace(**vars(args))
        warm.turns = args.warmup
        Run(warm, agent, web, db, "w").drive()
        base = wait_idle(agent, None, 30)
        drops = deletes = 0
        rng = random.Random(args.seed)
        for i in range(args.rounds):
            session = "webui:chaos-%d" % i
            delete = i % 2 == 1
            st, body = web.enqueue(session, "c%d-a" % i, "soak:C%d-a go [paced %d]" % (i, args.paced))
            if st != 200:
                raise Failure("chaos POST %d: %s" % (st, body[:200]))
            if delete:
                # A second message waits behind the live turn: the deletion must take it too.
                st, body = web.enqueue(session, "c%d-b" % i, "soak:C%d-b later" % i)
                if st != 200:
                    raise Failure("chaos POST %d: %s" % (st, body[:200]))
            k = None
            end = time.monotonic() + 30
            while k is None and time.monotonic() < end:
                k = open_stream(agent, web, session)
                if k is None:
                    time.sleep(0.02)
            if k is None:
                problems.append("%s: its turn never streamed" % session)
                continue
            time.sleep(rng.random() * 0.5)
            if not delete:
                # Gone without a word: a reset, not a close.
                k.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                k.close()
                drops += 1
                if not poll(lambda: db.rows("SELECT COUNT(*) FROM conversations WHERE session_key='%s' AND "
                                            "role='assistant'" % session)[0][0] == "1", 60, 0.1):
                    problems.append("%s: the turn whose reader vanished saved no answer" % session)
                continue
            st, body, _ = web.request("POST", "/ui/api/sessions", {"action": "delete", "key": session})
            if st != 200:
                problems.append("%s: delete answered %d %s" % (session, st, body[:200]))
            deletes += 1
            # The live stream ends with its done event once the turn has stopped.
            k.settimeout(30)
            tail = b""
            try:
                while b'"type":"done"' not in tail:
                    b = k.recv(65536)
                    if not b:
                        break
                    tail = tail[-64:] + b
            except OSError:
                problems.append("%s: the stream did not end after the deletion" % session)
            k.close()
            time.sleep(1.5)  # room for a late write by the stopped turn or the next queued row
            rows = db.rows("SELECT role, substr(content, 1, 40) FROM conversations WHERE session_key='%s'" % session)
            if rows:
                problems.append("%s: %d row(s) written after the deletion: %s" % (session, len(rows), rows[:3]))
            waiting = db.rows("SELECT id, state FROM chat_message_queue WHERE session_key='%s' AND "
                              "state<>'delivered'" % session)
            if waiting:
                problems.append("%s: queue rows kept after the deletion: %s" % (session, waiting))
            _, listed, _ = web.request("GET", "/ui/api/sessions")
            if session.encode() in listed:
                problems.append("%s: still listed after the deletion" % session)
        running = db.rows("SELECT session_key FROM conversations WHERE role='user' AND activity_json LIKE "
                          "'%\"state\":\"running\"%'")
        if running:
            problems.append("activity records left running: %s" % running[:5])
        end = wait_idle(agent, base, 60, args.thread_slack)
        if own_fds(end) > own_fds(base) + args.fd_slack:
            problems.append("descriptors %d (%d outside the pools) after the rounds, %d (%d) before" % (
                end["fds"], own_fds(end), base["fds"], own_fds(base)))
        if end["threads"] > base["threads"] + args.thread_slack:
            problems.append("threads %d after the rounds, %d before: %s" % (
                end["threads"], base["threads"], agent.thread_names()))
        if agent.proc.poll() is not None:
            problems.append("the agent ended")
        log("chaos: %d readers dropped mid-stream, %d conversations deleted mid-turn; fds %d -> %d, threads %d -> "
            "%d, RSS %d -> %d kB; load %.2f" % (drops, deletes, base["fds"], end["fds"], base["threads"],
                                                end["threads"], base["rss_kb"], end["rss_kb"], loadavg()))
    finally:
        agent_stop(agent)
        fake.stop()
    return problems


def wrk_tail(out):
    def ms(v):
        for suffix, f in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
            if v.endswith(suffix):
                return float(v[:-len(suffix)]) * f
        return float(v)
    p50 = p99 = mx = 0.0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[0] == "Latency" and parts[1] != "Distribution":
            mx = ms(parts[3])
        elif len(parts) >= 2 and parts[0] == "50%":
            p50 = ms(parts[1])
        elif len(parts) >= 2 and parts[0] == "99%":
            p99 = ms(parts[1])
    return p50, p99, mx


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["soak", "crash", "pg-outage", "load", "slow", "chaos"])
    p.add_argument("--agent", required=True)
    p.add_argument("--fake", required=True, help="the fake_llm program")
    p.add_argument("--turns", type=int, default=300)
    p.add_argument("--convs", type=int, default=8)
    p.add_argument("--warmup", type=int, default=40, help="turns before the idle counts")
    p.add_argument("--sample-every", type=int, default=500)
    p.add_argument("--rotate", type=int, default=100, help="turns of a conversation before the next one")
    p.add_argument("--kills", type=int, default=0)
    p.add_argument("--rounds", type=int, default=20, help="chaos rounds, half drops and half deletions")
    p.add_argument("--signal", choices=["KILL", "TERM"], default="KILL")
    p.add_argument("--seed", type=int, default=44)
    p.add_argument("--down", type=float, default=10)
    p.add_argument("--chunk-ms", type=int, default=50)
    p.add_argument("--paced", type=int, default=200, help="chunks of a paced answer")
    p.add_argument("--streams", type=int, default=100)
    p.add_argument("--followers", type=int, default=1000)
    p.add_argument("--wrk-seconds", type=int, default=8)
    p.add_argument("--slow-seconds", type=int, default=20)
    p.add_argument("--turn-deadline", type=float, default=180)
    p.add_argument("--rss-bound-kb", type=int, default=5 * 1024)
    p.add_argument("--wal-bound-kb", type=int, default=0)
    p.add_argument("--fd-slack", type=int, default=0)
    p.add_argument("--thread-slack", type=int, default=0)
    p.add_argument("--after-removal", type=float, default=0, help="seconds to wait for the replays' removal")
    p.add_argument("--asan-quarantine-mb", type=int, default=0)
    p.add_argument("--csv", default="")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = p.parse_args()
    args.agent, args.fake = os.path.abspath(args.agent), os.path.abspath(args.fake)
    # A stop from outside (CTest's time-out) still ends the agent and the fake it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    folder = tempfile.mkdtemp(prefix="kelto-soak-")
    if os.geteuid() == 0:
        os.chmod(folder, 0o755)  # the cluster's user must reach its folder
    log("%s: scratch folder %s, %d cores, load %.2f" % (args.mode, folder, os.cpu_count(), loadavg()))
    try:
        mode = {"soak": soak, "crash": crash, "pg-outage": pg_outage, "load": load, "slow": slow,
                "chaos": chaos}[args.mode]
        problems = mode(args, folder)
    except Failure as e:
        problems = [str(e)]
    except Skip as e:
        log("SKIP: %s" % e)
        subprocess.run(["rm", "-rf", "--", folder])
        return 77
    for line in problems:
        log("FAIL: " + line)
    if not problems:
        log("%s: all checks passed" % args.mode)
    if not args.keep and not problems:
        subprocess.run(["rm", "-rf", "--", folder])
    elif problems:
        log("scratch folder kept: " + folder)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
