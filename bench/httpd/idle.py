"""Resident memory of the agent per idle keep-alive connection.

Opens N/2 connections to 127.0.0.1:5000, sends one request on each and reads
its reply, then leaves them idle and compares the agent's VmRSS; then N/2
more whose request ends in an extra CR LF, with the first ones still open.
"""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_idle(n, req):
    conns = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", 5000))
        c.sendall(req)
        conns.append(c)
    for c in conns:
        data = b""
        while b"}" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    return conns


def main():
    pid, n = int(sys.argv[1]), int(sys.argv[2]) // 2
    req = b"POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
    # Warm the allocator with one request first.
    s = socket.create_connection(("127.0.0.1", 5000))
    s.sendall(req)
    s.recv(65536)
    s.close()
    time.sleep(0.5)
    # The second set ends its request with an empty line, as some clients
    # do: the connection then waits in the next head with those bytes.
    conns = []
    for what, tail in (("", b""), (", request ending in CR LF", b"\r\n")):
        before = rss_kib(pid)
        conns += open_idle(n, req + tail)
        time.sleep(1.0)
        after = rss_kib(pid)
        per = (after - before) * 1024 / n
        print(f"idle keep-alive connections{what}: {n}, agent RSS {before} KiB -> {after} KiB, "
              f"{per:.0f} bytes each (target <= 4096; nginx about 600)")
    for c in conns:
        c.close()


main()
