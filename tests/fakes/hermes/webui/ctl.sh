#!/bin/bash
# The fake web UI's control script: start (in a session of its own, pid in server.pid), stop.
set -eu
cd "$(dirname "$0")"
# A listening port, not the pid, says it runs: a dead server may linger unreaped.
up() { (exec 3<>"/dev/tcp/127.0.0.1/$HERMES_WEBUI_PORT") 2>/dev/null; }
case "${1:-}" in
  start)
    if up; then echo "already running"; exit 0; fi
    setsid python3 server.py >>server.log 2>&1 </dev/null &
    echo $! >server.pid
    for _ in $(seq 100); do
      if up; then echo "started pid $(cat server.pid)"; exit 0; fi
      sleep 0.1
    done
    echo "server did not come up" >&2
    exit 1
    ;;
  stop)
    if [ ! -f server.pid ]; then echo "not running"; exit 0; fi
    pid="$(cat server.pid)"
    kill -- "-$pid" 2>/dev/null || true
    # Stopped once the port is free: a check right after must not find the old server answering.
    for _ in $(seq 100); do up || break; sleep 0.1; done
    if up; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
    rm -f server.pid
    echo "stopped"
    ;;
  *)
    echo "usage: ctl.sh start|stop" >&2
    exit 2
    ;;
esac
