#!/usr/bin/env python3
"""Holds N keep-alive connections open to a loopback server (each served once, then idle).

Usage: idle_conns.py PORT N HOLD_SECONDS READY_FILE
Writes "<opened> <served>" to READY_FILE once all are open, holds them for at most HOLD_SECONDS
(or until stdin closes), then checks that each is still open by sending one more request on a
sample, and prints "still-open <k> of <sample>".
"""
import select
import socket
import sys
import time

REQ = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    port, n, hold, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    conns, served = [], 0
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(REQ)
        served += read_reply(s)
        conns.append(s)
    with open(ready, "w") as f:
        f.write(f"{len(conns)} {served}\n")
    deadline = time.time() + hold
    while time.time() < deadline:
        r, _, _ = select.select([sys.stdin], [], [], 0.5)
        if r and not sys.stdin.readline():
            break
    sample = conns[:: max(1, len(conns) // 200)]
    alive = 0
    for s in sample:
        try:
            s.sendall(REQ)
            alive += read_reply(s)
        except OSError:
            pass
    print(f"still-open {alive} of {len(sample)}", flush=True)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
