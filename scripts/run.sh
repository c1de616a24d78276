#!/usr/bin/env bash
# Builds the agent's release binary and runs it in standalone mode (SQLite) until it is stopped.
#
#   DATA_DIR    the data folder: config.json, the database, every state file (default: data/
#               beside the checkout; made when missing)
#   KELTO_PORT  the port (default 18669). A "port" in config.json wins over it, and --port N over
#               both, as the agent reads them.
# Without a config.json in the data folder, the setup wizard runs first when standard input is a
# terminal; otherwise one line says how to run it.
# Other arguments go to the agent. The address is printed once /health answers there. SIGTERM or
# SIGINT (Ctrl-C) stop the agent, and the script ends with the agent's exit status; when the agent
# does not start, it ends non-zero after the agent's last log lines.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${DATA_DIR:-$root/data}"
case "$data" in /*) ;; *) data="$PWD/$data" ;; esac
cd "$root"
scripts/bootstrap.sh

start_timeout=120

# What the agent would do with this folder, configuration and port, decided before anything is
# built or written: a config.json that does not parse would be skipped by the agent without a
# word, and a taken port found only after the database was made. Prints "port scheme web".
preflight() {
  python3 - "$data" "$@" <<'EOF'
import errno, json, os, re, socket, sys

data, args = sys.argv[1], sys.argv[2:]

def die(text):
    print("kelto-agent: " + text, file=sys.stderr)
    sys.exit(1)

def leading_int(text):
    # The agent's reading: blanks, an optional "+", then a (signed) decimal integer.
    m = re.match(r"[ \t\r\n]*\+?(-?[0-9]+)", text)
    if not m:
        return None
    n = int(m.group(1))
    return n if 0 < n <= 2**31 - 1 else None

cfg = {}
if os.path.lexists(data):
    if not os.path.isdir(data):
        die(f"the data folder {data} is not a folder")
    try:
        os.listdir(data)
    except OSError as e:
        die(f"cannot read the data folder {data}: {e.strerror}")
    if not os.access(data, os.W_OK | os.X_OK):
        die(f"cannot write in the data folder {data}")
    path = os.path.join(data, "config.json")
    text = None
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        pass
    except OSError as e:
        die(f"cannot read {path}: {e.strerror}")
    if text is not None and text.strip():
        def no_constant(name):
            raise ValueError(f"{name} is not JSON")
        try:
            cfg = json.loads(text.decode("utf-8-sig"), parse_constant=no_constant)
        except UnicodeDecodeError as e:
            die(f"{path} does not parse: not UTF-8 at byte {e.start}")
        except ValueError as e:
            die(f"{path} does not parse: {e}")
        except RecursionError:
            die(f"{path} does not parse: nested too deeply")
        if not isinstance(cfg, dict):
            die(f"{path} does not parse as a settings object: it holds a JSON {type(cfg).__name__}")

# The agent's order: the variable under the file, and --port over both.
port, source = 18669, "the default"
for prefix in ("KELTO_", "OSTRABEL_", "QUORVANEL_"):
    value = os.environ.get(prefix + "PORT", "")
    if value:
        if leading_int(value) is not None:
            port, source = leading_int(value), prefix + "PORT"
        break
value = cfg.get("port")
if isinstance(value, int) and not isinstance(value, bool) and value > 0:
    port, source = value, "config.json"
for i, a in enumerate(args[:-1]):
    if a == "--port" and leading_int(args[i + 1]) is not None:
        port, source = leading_int(args[i + 1]), "--port"
if port > 65535:
    die(f"port {port} (from {source}) is not a TCP port")

# The agent always listens on the loopback address, whatever else it listens on.
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", port))
except OSError as e:
    if e.errno == errno.EADDRINUSE:
        die(f"port {port} (from {source}) is already in use on 127.0.0.1")
    die(f"cannot listen on 127.0.0.1:{port} (from {source}): {e.strerror}")
finally:
    s.close()

standalone_web = (cfg.get("webui_enabled") is True and isinstance(cfg.get("webui_user"), str) and
                  cfg["webui_user"] != "" and isinstance(cfg.get("webui_password"), str) and
                  cfg["webui_password"] != "")
print(port, "https" if cfg.get("webui_tls") is True else "http", "web" if standalone_web else "-")
EOF
}

# Fails before the build; checked once more below, just before the start.
preflight "$@" >/dev/null

cmake --preset release >/dev/null
cmake --build --preset release --target kelto-agent
# The build names its binary; the path is never assumed.
bin="$(cat build/release/kelto-agent.path)"

mkdir -p "$data"
data="$(cd "$data" && pwd)"
# A first start has no settings yet: the wizard writes them when someone is there to answer.
if [ ! -e "$data/config.json" ]; then
  if [ -t 0 ]; then
    echo "kelto-agent: no config.json in $data yet; the setup wizard runs first" >&2
    (cd "$data" && KELTO_DATA_DIR="$data" "$bin" config)
  else
    echo "kelto-agent: no config.json in $data yet: set it up with" \
      "KELTO_DATA_DIR=$data $bin config (README, \"First use\")" >&2
  fi
fi

checked="$(preflight "$@")"
read -r port scheme web <<<"$checked"
url="$scheme://127.0.0.1:$port/"

# The agent's log goes to standard error as it comes; the relay keeps its last lines for a
# failed start. It ignores the signals meant for the agent, so it outlives it and sees the end.
tail_file="$(mktemp)"
trap 'rm -f "$tail_file"' EXIT
# mawk reads a pipe in blocks unless interactive, which held every line back until the agent ended.
exec 3> >(trap '' INT TERM; exec mawk -W interactive -v out="$tail_file" '
  { print; fflush(); last[NR % 20] = $0 }
  END { for (i = (NR > 20 ? NR - 19 : 1); i <= NR; i++) print last[i % 20] > out }' >&2)
relay=$!

# A signal from here on stops the agent, also one that comes before it runs.
agent=""
stopping=0
trap 'stopping=1; if [ -n "$agent" ]; then kill -TERM "$agent" 2>/dev/null || true; fi' TERM INT
cd "$data"
KELTO_DATA_DIR="$data" "$bin" --standalone "$@" 2>&3 3>&- &
agent=$!
exec 3>&-
if [ "$stopping" = 1 ]; then kill -TERM "$agent" 2>/dev/null || true; fi

# Waits for the agent to end, also across the traps that interrupt wait; its exit status.
wait_agent() {
  local st=0
  while :; do
    wait "$agent" && st=0 || st=$?
    kill -0 "$agent" 2>/dev/null || break
  done
  wait "$relay" 2>/dev/null || true
  return "$st"
}

deadline=$((SECONDS + start_timeout))
until curl -fsSk -o /dev/null --max-time 2 "${url}health" 2>/dev/null; do
  if ! kill -0 "$agent" 2>/dev/null || [ "$stopping" = 1 ]; then
    st=0
    wait_agent || st=$?
    [ "$stopping" = 1 ] && exit "$st"
    echo "kelto-agent: the agent ended with status $st before answering at ${url}health;" \
      "its last log lines:" >&2
    sed 's/^/  /' "$tail_file" >&2
    exit $((st == 0 ? 1 : st))
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    kill -TERM "$agent" 2>/dev/null || true
    wait_agent || true
    echo "kelto-agent: no answer at ${url}health within ${start_timeout} s; its last log lines:" >&2
    sed 's/^/  /' "$tail_file" >&2
    exit 1
  fi
  sleep 0.1
done

echo "kelto-agent is listening on $url (data in $data)"
if [ "$web" = web ]; then echo "web page: ${url}ui/"; fi
st=0
wait_agent || st=$?
exit "$st"
