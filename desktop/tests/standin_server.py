#!/usr/bin/python3
"""Stands in for zorvane-server in the shell's process tests.

Writes its environment to $STANDIN_DIR/env-<pid> (NUL-separated, in order),
then listens on 127.0.0.1:8765 once $STANDIN_DIR/listen exists (when
$STANDIN_WAIT is set). /healthz answers $STANDIN_HEALTH (default 200); POST
/report appends the body to $STANDIN_DIR/reports; POST /phase writes the
file $STANDIN_DIR/phase, which GET /phase answers; every other path answers
the test page $STANDIN_DIR/page.html. Each request is written to standard
output as "GET /path status".
"""
import http.server
import os
import sys
import time

d = os.environ['STANDIN_DIR']
# Written whole under another name, then renamed: the test reads the file as
# soon as it appears, so it must never see it half-written.
part = os.path.join(d, 'part-env-%d' % os.getpid())
with open(part, 'wb') as f:
    f.write(open('/proc/self/environ', 'rb').read())
os.replace(part, os.path.join(d, 'env-%d' % os.getpid()))
if os.environ.get('STANDIN_WAIT'):
    while not os.path.exists(os.path.join(d, 'listen')):
        time.sleep(0.05)


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, kind='text/plain'):
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-store')
        self.end_headers()
        self.wfile.write(body)
        print('%s %s %d' % (self.command, self.path, status), flush=True)

    def do_GET(self):
        if self.path == '/phase':
            phase = os.path.join(d, 'phase')
            self.answer(200, open(phase, 'rb').read() if os.path.exists(phase) else b'')
        elif self.path == '/healthz':
            self.answer(int(os.environ.get('STANDIN_HEALTH', '200')), b'{}', 'application/json')
        else:
            page = os.path.join(d, 'page.html')
            body = open(page, 'rb').read() if os.path.exists(page) else b'<!doctype html><title>stand-in</title>'
            self.answer(200, body, 'text/html')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if self.path == '/phase':
            with open(os.path.join(d, 'phase'), 'wb') as f:
                f.write(body)
        else:
            with open(os.path.join(d, 'reports'), 'ab') as f:
                f.write(body + b'\n')
        self.answer(204, b'')

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True


Server(('127.0.0.1', 8765), Handler).serve_forever()
