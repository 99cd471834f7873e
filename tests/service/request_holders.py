#!/usr/bin/env python3
# Holds COUNT connections to a local HTTP server, each with a request head
# sent in part and never finished, and opens a new one whenever the server
# closes one. "partial": the first lines at once; "trickle": then one more
# header line on each every 2 s. No token: anyone on the machine can.
# Writes "ready" to STATUS once all COUNT have sent their lines, then, a few
# times a second, "held=H opened=O closed=C refused=R": connections open
# now, opened in all, closed by the server, closed with a 503.
#
#   python3 request_holders.py HOST PORT COUNT partial|trickle STATUS
import os
import selectors
import socket
import sys
import time

host, port, count, mode, status = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
head = b"GET /api/catalog/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n"
sel = selectors.DefaultSelector()
held = set()
opened = closed = refused = sent_once = 0


def open_one():
    global opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((host, port))
    sel.register(s, selectors.EVENT_WRITE, "connecting")
    opened += 1


def drop(s):
    held.discard(s)
    sel.unregister(s)
    s.close()


def write_status(text):
    with open(status + ".tmp", "w") as f:
        f.write(text)
    os.replace(status + ".tmp", status)


for _ in range(count):
    open_one()
ready = False
line = 0
last_line = last_status = time.monotonic()
while True:
    for key, _ in sel.select(timeout=0.1):
        s = key.fileobj
        if key.data == "connecting":
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                drop(s)
                open_one()
                continue
            try:
                s.send(head)
            except OSError:
                drop(s)
                open_one()
                continue
            sel.modify(s, selectors.EVENT_READ, "held")
            held.add(s)
            sent_once += 1
            continue
        # Readable: an answer or the end; either way the server let go.
        try:
            data = s.recv(64)
        except OSError:
            data = b""
        closed += 1
        refused += data.startswith(b"HTTP/1.1 503")
        drop(s)
        open_one()
    now = time.monotonic()
    if mode == "trickle" and now - last_line >= 2:
        last_line, line = now, line + 1
        for s in list(held):
            try:
                s.send(b"X-Line-%d: x\r\n" % line)
            except OSError:
                pass
    if not ready and sent_once >= count:
        ready = True
        write_status("ready")
    if ready and now - last_status >= 0.2:
        last_status = now
        write_status("held=%d opened=%d closed=%d refused=%d" % (len(held), opened, closed, refused))
