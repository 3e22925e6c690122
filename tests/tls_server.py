#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the upload tests.

It records every request it receives, byte for byte, and answers according
to the request's path, so that each test can choose the behaviour of the
peer: statuses, redirects, slow or endless answers, gzip, resets.
"""
import argparse
import gzip
import os
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

lock = threading.Lock()


def record(log_path, raw):
    with lock, open(log_path, "ab") as f:
        f.write(b"%d\n" % len(raw) + raw + b"\n")


def read_request(conn, route):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    path = head.split(b"\r\n")[0].split(b" ")[1].decode()
    if path.startswith("/closeearly") or (path == "/" and (route or "").startswith("/closeearly")):
        # Hang up on the client in the middle of its body.
        return head + b"\r\n\r\n", path
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body, path


def answer(status, headers=(), body=b""):
    reason = {200: "OK", 301: "Moved Permanently", 302: "Found", 303: "See Other",
              307: "Temporary Redirect", 308: "Permanent Redirect",
              500: "Internal Server Error"}.get(status, "Status")
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += list(headers)
    if not any(h.lower().startswith("content-length") for h in headers):
        lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def handle(conn, port, log_path, route):
    raw, path = read_request(conn, route)
    if path is None:
        return
    record(log_path, raw)
    if path == "/" and route:
        path = route
    parts = path.strip("/").split("/")
    kind = parts[0]
    if kind in ("", "ok"):
        conn.sendall(answer(200, body=b"ok"))
    elif kind == "status":
        conn.sendall(answer(int(parts[1]), body=b"boom"))
    elif kind == "redirect":
        code, left = int(parts[1]), int(parts[2])
        if left > 0:
            conn.sendall(answer(code, ["Location: /redirect/%d/%d" % (code, left - 1)], b"moved"))
        else:
            conn.sendall(answer(200, body=b"done"))
    elif kind == "slowredirect":
        delay, left = float(parts[1]), int(parts[2])
        time.sleep(delay)
        if left > 0:
            conn.sendall(answer(307, ["Location: /slowredirect/%s/%d" % (parts[1], left - 1)]))
        else:
            conn.sendall(answer(200, body=b"done"))
    elif kind == "noloc":
        conn.sendall(answer(int(parts[1])))
    elif kind == "emptyloc":
        conn.sendall(answer(int(parts[1]), ["Location:"]))
    elif kind == "blankloc":
        conn.sendall(answer(int(parts[1]), ["Location: \t  "]))
    elif kind == "badloc":
        conn.sendall(answer(302, ["Location: https://[bad/"]))
    elif kind == "ctrlloc":
        # Bytes that would move the cursor, ring and recolour a terminal.
        conn.sendall(answer(302, ["Location: https://x\x1b[31m\rred\x07/"]))
    elif kind == "tohttp":
        # /tohttp/CODE/PORT: to a plain listener of the test's own on PORT.
        conn.sendall(answer(int(parts[1]), ["Location: http://127.0.0.1:%s/ok" % parts[2]]))
    elif kind == "longloc":
        # /longloc/LENGTH: a redirect to plain http whose Location runs long.
        where = "http://127.0.0.1/" + "a" * int(parts[1])
        conn.sendall(answer(307, ["Location: " + where]))
    elif kind == "slowheaders":
        time.sleep(float(parts[1]))
        conn.sendall(answer(200, body=b"late"))
    elif kind == "trickle":
        conn.sendall(answer(200, ["Content-Length: 100000"]))
        end = time.time() + float(parts[1])
        while time.time() < end:
            conn.sendall(b"x")
            time.sleep(0.2)
    elif kind == "gzip":
        conn.sendall(answer(200, ["Content-Encoding: gzip"], gzip.compress(b"hello " * 100)))
    elif kind == "badgzip":
        conn.sendall(answer(200, ["Content-Encoding: gzip"], b"this is not gzip at all"))
    elif kind in ("reset", "closeearly"):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def serve(conn, context, port, log_path, route):
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            with lock, open(log_path + ".alpn", "a") as f:
                f.write("%s %s\n" % (tls.version(), tls.selected_alpn_protocol()))
            handle(tls, port, log_path, route)
    except (ssl.SSLError, OSError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--alpn", default="http/1.1",
                        help="the protocols offered in the handshake, most wanted first")
    parser.add_argument("--max-tls", choices=["1.1", "1.3"], default="1.3")
    parser.add_argument("--route", default="",
                        help="answer requests for / as if they asked for this path")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.max_tls == "1.1":
        # An old server: TLS 1.1 at most, which OpenSSL allows only at
        # security level 0.
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(args.alpn.split(","))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    port = listener.getsockname()[1]
    print(port, flush=True)
    sys.stdout.flush()
    os.close(1)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, port, args.log, args.route), daemon=True).start()


if __name__ == "__main__":
    main()
