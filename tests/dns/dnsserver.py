#!/usr/bin/env python3
"""A small scripted DNS server for the lookup tests (UDP only, standard library only).

Usage: dnsserver.py ZONE_JSON [ADDR ...]   (addresses default to 127.0.0.1; port 53)

ZONE_JSON maps a name (any case, no trailing dot) to what the server does for it:
  {"a": ["192.0.2.2"], "aaaa": ["2001:db8::2"]}   answer records, in this order
  {"cname": "other.test"}                          a CNAME, followed inside the zone
  {"rcode": "nxdomain" | "servfail" | "refused"}   an error response
  {"silent": true}                                  no response at all
  {..., "trailing": "00ff"}                         these bytes (hex) after the last record
A name that is not in the zone gets NXDOMAIN; a known name without records of the type
asked for gets an empty NOERROR answer. Prints "ready" once listening and one line
"query NAME TYPE" per query, so tests can see which names were asked for.
"""
import ipaddress
import json
import select
import socket
import struct
import sys

TYPE_A, TYPE_CNAME, TYPE_AAAA = 1, 5, 28
TYPE_NAMES = {TYPE_A: "A", TYPE_CNAME: "CNAME", TYPE_AAAA: "AAAA"}
RCODES = {"nxdomain": 3, "servfail": 2, "refused": 5, "formerr": 1, "notimp": 4}
MAX_CHAIN = 8


def encode_name(name):
    out = b""
    for label in name.split("."):
        if label:
            raw = label.encode()
            out += bytes([len(raw)]) + raw
    return out + b"\x00"


def read_question(msg):
    """Returns (name, qtype, end offset of the question) of a query."""
    pos, labels = 12, []
    while True:
        length = msg[pos]
        pos += 1
        if length == 0:
            break
        labels.append(msg[pos:pos + length].decode(errors="replace"))
        pos += length
    qtype, _ = struct.unpack("!HH", msg[pos:pos + 4])
    return ".".join(labels), qtype, pos + 4


def record(name, rtype, rdata, ttl=60):
    return encode_name(name) + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def answer(zone, msg):
    """The response to |msg|, or None to stay silent."""
    if len(msg) < 12:
        return None
    qid, flags = struct.unpack("!HH", msg[:4])
    name, qtype, qend = read_question(msg)
    print("query %s %s" % (name, TYPE_NAMES.get(qtype, qtype)), flush=True)
    question = msg[12:qend]
    rd = flags & 0x0100
    entry = zone.get(name.lower().rstrip("."))
    records, rcode = [], 0
    if entry is None:
        rcode = 3
    elif entry.get("silent"):
        return None
    elif "rcode" in entry:
        rcode = RCODES[entry["rcode"]]
    else:
        owner = name
        for _ in range(MAX_CHAIN):
            if "cname" in entry:
                target = entry["cname"]
                records.append(record(owner, TYPE_CNAME, encode_name(target)))
                owner, entry = target, zone.get(target.lower().rstrip("."))
                if entry is None or entry.get("silent") or "rcode" in entry:
                    break
                continue
            key, rtype = ("a", TYPE_A) if qtype == TYPE_A else ("aaaa", TYPE_AAAA)
            if qtype in (TYPE_A, TYPE_AAAA):
                for text in entry.get(key, []):
                    records.append(record(owner, rtype, ipaddress.ip_address(text).packed))
            break
    header = struct.pack("!HHHHHH", qid, 0x8000 | 0x0400 | rd | 0x0080 | rcode, 1,
                         len(records), 0, 0)
    trailing = bytes.fromhex(entry.get("trailing", "")) if entry else b""
    return header + question + b"".join(records) + trailing


def main():
    with open(sys.argv[1]) as f:
        zone = {k.lower().rstrip("."): v for k, v in json.load(f).items()}
    addrs = sys.argv[2:] or ["127.0.0.1"]
    socks = []
    for addr in addrs:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((addr, 53))
        socks.append(s)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            msg, peer = s.recvfrom(4096)
            try:
                reply = answer(zone, msg)
            except (IndexError, struct.error, KeyError, ValueError) as e:
                print("bad query: %s" % e, flush=True)
                continue
            if reply is not None:
                s.sendto(reply, peer)


if __name__ == "__main__":
    main()
