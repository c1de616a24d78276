#!/usr/bin/env python3
# The fake Hermes web UI: /health, /die (the process ends before answering) and an echo of
# every other request's method, path and Host.
import http.server
import json
import os


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self):
        if self.path == "/die":
            os._exit(3)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        if self.path == "/health":
            data = b'{"status":"ok"}'
        else:
            data = json.dumps({"webui": True, "method": self.command, "path": self.path,
                               "host": self.headers.get("Host", ""), "body": body}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_POST = answer


server = http.server.ThreadingHTTPServer((os.environ["HERMES_WEBUI_HOST"], int(os.environ["HERMES_WEBUI_PORT"])),
                                         Handler)
server.daemon_threads = True
server.serve_forever()
