#!/usr/bin/env python3
"""Resident memory of a running agent around two kinds of request.

large PID MB:   one request naming one endpoint whose host is MB megabytes
                long; peak (VmHWM) and after-request (VmRSS) resident memory.
resets PID N:   N clients that reset their connection while their request is
                served; resident memory before and after.
"""
import socket
import struct
import sys
import threading
import time

AGENT = ("127.0.0.1", 5000)


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0]) // 1024  # MiB
    return fields


def settle(pid, seconds=1.0):
    """RSS once it has stopped falling (freed memory goes back lazily)."""
    last = status(pid)["VmRSS"]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = status(pid)["VmRSS"]
        if now == last:
            break
        last = now
    return last


def post(body, read=True):
    s = socket.create_connection(AGENT, 5)
    s.sendall(b"POST /check-certificates HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    got = 0
    if read:
        s.settimeout(60)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    s.close()
    return got


def large(pid, megabytes):
    post(b"{}")
    before = status(pid)["VmRSS"]
    host = b"a" * (megabytes << 20)
    body = b'{"ports":{"e":{"host":"' + host + b'","port":"443"}}}'
    del host
    replied = post(body)
    del body
    after = settle(pid, 3.0)
    peak = status(pid)["VmHWM"]
    print(f"{megabytes} MB host: reply {replied >> 20} MB; resident before {before} MiB, "
          f"peak {peak} MiB, after {after} MiB")


def silent_listener():
    """Accepts and never answers: each probe waits out its 500 ms budget."""
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(128)
    held = []

    def run():
        while True:
            c, _ = ls.accept()
            held.append(c)

    threading.Thread(target=run, daemon=True).start()
    return ls.getsockname()[1]


def resets(pid, count):
    port = silent_listener()
    # A key this long makes the reply longer than the server buffers, so
    # the handler itself writes it, and meets the reset.
    body = b'{"ports":{"' + b"k" * 3000 + b'":{"host":"127.0.0.1","port":"%d"}}}' % port
    for _ in range(16):  # every loop has served one such request
        post(body)
    before = settle(pid)
    clients = []
    for _ in range(count):
        s = socket.create_connection(AGENT, 5)
        s.sendall(b"POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body)
        clients.append(s)
    time.sleep(0.2)  # the requests are read; their probes still wait
    for s in clients:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    time.sleep(1.0)  # the probes end and the replies meet the resets
    after = settle(pid)
    print(f"{count} reset requests: resident before {before} MiB, after {after} MiB "
          f"(+{after - before} MiB, target a few MiB)")


if __name__ == "__main__":
    what, pid, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    {"large": large, "resets": resets}[what](pid, n)
