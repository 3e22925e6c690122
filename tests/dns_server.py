#!/usr/bin/env python3
"""A resolver on 127.0.0.1:53 that knows one name, for the tests.

Answers A with 127.0.0.1 and AAAA with ::1 for --name (so that a client
tries IPv6 first, finds nothing listening there, and goes on to IPv4),
NXDOMAIN for any other name, and records each question as "NAME TYPE" in
--log. Prints "listening" once the socket is bound.
"""
import argparse
import socket
import struct

parser = argparse.ArgumentParser()
parser.add_argument("--name", required=True)
parser.add_argument("--log", required=True)
args = parser.parse_args()

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("listening", flush=True)
log = open(args.log, "a")
addresses = {1: socket.inet_pton(socket.AF_INET, "127.0.0.1"),
             28: socket.inet_pton(socket.AF_INET6, "::1")}
while True:
    query, peer = s.recvfrom(4096)
    i, labels = 12, []
    while query[i]:
        labels.append(query[i + 1:i + 1 + query[i]].decode())
        i += 1 + query[i]
    qtype = struct.unpack(">H", query[i + 1:i + 3])[0]
    question = query[12:i + 5]
    name = ".".join(labels)
    log.write("%s %d\n" % (name, qtype))
    log.flush()
    data = addresses.get(qtype)
    if name != args.name or data is None:
        # Not found (an unknown type of a known name gets the same: enough here).
        s.sendto(query[:2] + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + question, peer)
        continue
    answer = struct.pack(">HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data
    s.sendto(query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + question + answer, peer)
