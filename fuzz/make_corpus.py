#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/): small valid examples of each input, laid
out the way each target reads its input. Targets that read with libFuzzer's FuzzedDataProvider
take bytes and strings from the front of the input and numbers from its end; Seed builds both.
Usage: fuzz/make_corpus.py [CORPUS_DIR]"""

import base64
import hashlib
import json
import os
import struct
import sys

top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Seed:
    """Input for a FuzzedDataProvider: front bytes, and numbers taken from the end."""

    def __init__(self):
        self.front = bytearray()
        self.back = []

    def int(self, value, lo, hi):
        span, v, count = hi - lo, value - lo, 0
        while span >> (8 * count):
            count += 1
        for i in reversed(range(count)):
            self.back.append((v >> (8 * i)) & 0xFF)
        return self

    def bool(self, b):
        self.back.append(1 if b else 0)
        return self

    def bytes(self, b):
        self.front += b
        return self

    def string(self, s):
        """ConsumeRandomLengthString: a backslash doubled, ended by a backslash and another byte."""
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    folder = os.path.join(top, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# Shared samples.
key_hex = "".join("%02x" % ((7 * i + 1) & 0xFF) for i in range(32))
psk_hex = "".join("%02x" % ((5 * i + 3) & 0xFF) for i in range(32))
node = {"Name": "1a", "RegionID": 1, "HostName": "relay.example", "IPv4": "192.0.2.1", "DERPPort": 443}
region = {"RegionID": 1, "RegionCode": "ex", "RegionName": "Example", "Nodes": [node]}


def tunnel_address(key_bytes):
    d = hashlib.sha256(b"velon tunnel address v1" + key_bytes).digest()
    return 0x64400000 + (struct.unpack(">I", d[:4])[0] >> 10)


def dotted(a):
    return ".".join(str((a >> s) & 0xFF) for s in (24, 16, 8, 0))


address_json = {"key": "nodekey:" + key_hex, "psk": "psk:" + psk_hex,
                "ip": dotted(tunnel_address(bytes.fromhex(key_hex))), "regions": [region]}
address_text = "vt1." + base64.urlsafe_b64encode(compact(address_json).encode()).decode().rstrip("=")

# command_line: the stream after a count of zero read sizes.
commands = [
    {"version": 2, "id": "a1", "issuedAt": "2026-01-01T10:00:00Z", "expiresAt": "2026-01-01T10:01:00Z",
     "action": "info"},
    {"version": 2, "id": "a2", "issuedAt": "2026-01-01T10:00:00.5+01:00", "expiresAt": "2026-01-01T10:01:00Z",
     "action": "wake", "target": {"address": "192.168.1.20", "port": 9, "macAddress": "AA:BB:CC:00:11:22"}},
    {"version": 2, "id": "a3", "issuedAt": "2026-01-01T10:00:00Z", "expiresAt": "2026-01-01T10:01:00Z",
     "action": "authorize_keys", "publicKeys": ["nodekey:" + key_hex]},
    {"version": 2, "id": "a4", "issuedAt": "2026-01-01T10:00:00Z", "expiresAt": "2026-01-01T10:01:00Z",
     "action": "companion", "target": {"address": "192.168.1.20", "companionCommand": "sleep"}},
]
for i, c in enumerate(commands):
    write("command_line", "command%d" % i, Seed().int(0, 0, 16).bytes(compact(c).encode() + b"\n").data())
write("command_line", "pieces", Seed().int(2, 0, 16).int(3, 1, 5000).int(10, 1, 5000)
      .bytes(compact(commands[0]).encode() + b"\nrest").data())

write("companion_datagram", "restart", compact({"MacAddress": "aa-bb-cc-00-11-22", "Command": 1}))
write("companion_datagram", "null", "null")
write("companion_scan", "request", compact({"Request": 1}))
write("companion_scan", "null", "null")

state = {"version": 2, "bridgeName": "Office PC", "nodeKey": "privkey:" + key_hex, "presharedKey": "psk:" + psk_hex,
         "region": region, "controlToken": "abc", "clients": [
             {"publicKey": "nodekey:" + key_hex, "extraKeys": ["nodekey:" + psk_hex], "name": "Phone",
              "pairedAt": "2026-01-01T10:00:00Z", "lastSeen": "2026-01-02T10:00:00.25Z"}]}
write("state_json", "state", json.dumps(state, indent=2) + "\n")
write("state_json", "empty", "{}")
write("settings_json", "settings", json.dumps({"networkScan": True, "power": {"shutdown": True, "restart": False,
                                                                            "sleep": True, "lock": True},
                                               "remoteBridge": True}, indent=2) + "\n")
write("settings_json", "empty", "{}")

write("relay_records", "region", Seed().bool(False).bytes(compact(region).encode()).data())
write("relay_records", "list", Seed().bool(True).bytes(compact({"Regions": {"1": region, "2": None}}).encode()).data())

write("address_text", "bridge", Seed().int(0, 0, 5).bytes(address_text.encode()).data())
write("address_text", "ipv4", Seed().int(1, 0, 5).bytes(b"100.64.12.7").data())
write("address_text", "key", Seed().int(2, 0, 5).bytes(("nodekey:" + key_hex).encode()).data())
write("address_text", "lan", Seed().int(3, 0, 5).bytes(b"192.168.1.20").data())
write("address_text", "lan6", Seed().int(3, 0, 5).bytes(b"::ffff:10.0.0.7").data())
write("address_text", "url", Seed().int(4, 0, 5).string(b"../b?x=1").bytes(b"https://relays.example:8443/a/derpmap?x=y").data())
write("address_text", "base64", Seed().int(5, 0, 5).bytes(b"aGVsbG8td29ybGQ").data())

code = "AAAAAAAAAAAAAAAAAAAAAA"
query = "a=%s&c=%s&h=192.168.1.10%%2C10.0.0.2&n=Office+PC&p=20389&v=1" % (address_text, code)
write("pairing_uri", "uri", "velon://bridge/pair?" + query)

# control_request: method, target, Authorization and body, as the target reads them.
for i, (path, body) in enumerate([(0, b""), (1, compact({"address": "192.168.1.10"}).encode()),
                                  (2, compact({"publicKey": "nodekey:" + key_hex}).encode()), (3, b"")]):
    method = 0 if path in (0, 3) else 1
    s = Seed().bool(True).int(method, 0, 3).bool(True).int(path, 0, 3).bool(True).bool(True).bytes(body)
    write("control_request", "route%d" % i, s.data())

# pairing_request: one well-formed request with a right proof, one raw body.
s = Seed().int(1, 1, 8).bool(True).bool(True).string(("nodekey:" + key_hex).encode()).string(b"My phone").bool(True)
write("pairing_request", "proved", s.data())
s = Seed().int(1, 1, 8).bool(False).int(7, 0, 255).bool(False).string(
    compact({"publicKey": "nodekey:" + key_hex, "name": "x", "proof": "y"}).encode())
write("pairing_request", "raw", s.data())

# http_client: method, address, body limit, answer count, answers.
answers = [b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
           b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
           b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
           b"HTTP/1.0 200 OK\r\n\r\nto the end"]
for i, a in enumerate(answers):
    write("http_client", "answer%d" % i, Seed().int(0, 0, 2).bool(i % 2 == 0).int(4096, 0, 1 << 16).int(1, 1, 4).bytes(a).data())
redirect = b"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"
write("http_client", "redirect", Seed().int(0, 0, 2).bool(True).int(4096, 0, 1 << 16).int(2, 1, 4)
      .string(redirect).bytes(answers[0]).data())

write("http_server", "get", b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
write("http_server", "pipelined", b"POST /pair?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      b"POST /pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
      b"GET /nothing HTTP/1.0\r\n\r\n")

write("release_files", "release", Seed().string(b'{"version":"v1.2.3"}')
      .string(b"%s  velon-companion-windows-amd64.exe\n" % (b"ab" * 32)).bytes(b"MZ program").data())

# wireguard_messages: one of each type.
write("wireguard_messages", "initiation", bytes([1, 0, 0, 0]) + bytes(144))
write("wireguard_messages", "response", bytes([2, 0, 0, 0]) + bytes(88))
write("wireguard_messages", "cookie", bytes([3, 0, 0, 0]) + bytes(60))
write("wireguard_messages", "transport", bytes([4, 0, 0, 0]) + bytes(28 + 20))

# wireguard_device: a handshake and packets both ways, with time passing.
s = Seed().int(4, 0, 4).int(4, 0, 4).bool(True)
for op in ([0, 1, 40], [2], [2], [2], [0, 0, 100], [2], [2], [8, 11000], [2], [2], [6, 0]):
    s.int(op[0], 0, 10)
    if op[0] == 0:
        s.bool(op[1] == 1).int(op[2], 0, 1300)
    elif op[0] == 8:
        s.int(op[1], 0, 200000)
    elif op[0] == 6:
        s.int(op[1], 0, 0)
write("wireguard_device", "handshake", s.data())

# derp_frames: a server key, a received packet, a ping, keepalive.
def frame(t, payload):
    return bytes([t]) + struct.pack(">I", len(payload)) + payload


magic = bytes([0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91])
frames = frame(1, magic + bytes(32)) + frame(5, bytes(32) + b"packet") + frame(0x12, bytes(8)) + frame(6, b"") + \
    frame(8, bytes(32) + b"\x01") + frame(0x15, bytes(8)) + frame(0x14, b"problem")
write("derp_frames", "frames", Seed().int(4096, 1, 4096).bytes(frames).data())

# derp_session: after an honest login, frames; and an upgrade answer from the first byte.
write("derp_session", "after_login", Seed().bool(True).bool(True).int(4096, 1, 4096).bytes(frames[45:]).data())
write("derp_session", "upgrade", Seed().bool(True).bool(False).int(4096, 1, 4096)
      .bytes(b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + frames).data())

# netstack: a handshake to port 4100 from peer 0, data, time passing.
def segment(s, peer, flags, related, payload=b"", port=0):
    s.int(peer, 0, 2).int(1, 0, 9).int(1, 0, 15).int(0, 0, 3).int(port, 0, 3).int(flags, 0, 255).bool(True).bool(False)
    s.bool(related)
    if related:
        s.int(0, -4, 4).int(0, 0, 3)
    else:
        s.int(1000, 0, 0xFFFFFFFF).int(0, 0, 0xFFFFFFFF)
    s.int(len(payload), 0, 1200).bytes(payload)


s = Seed()
segment(s, 0, 0x02, False)
segment(s, 0, 0x10, True)
segment(s, 0, 0x18, True, b"hello")
s.int(0, 0, 2).int(7, 0, 9).int(0, 0, 0).int(0, 0, 4).int(100, 1, 2048)
s.int(0, 0, 2).int(5, 0, 9).int(300, 0, 70000)
segment(s, 0, 0x11, True)
write("netstack", "handshake", s.data())

# relay_core: two clients log in and move to the two forwarding shards, one sends a packet and a
# ping, the mail is delivered, the other reads and leaves. (A sealed login frame is 108 bytes.)
def relay_step(s, slot, op):
    return s.int(slot, 0, 5).int(op, 0, 19)


def relay_whole(s, length):
    return s.int(length, 1, length)


UPGRADE = len(b"GET /derp HTTP/1.1\r\nHost: relay\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n")
for profile in range(3):
    s = Seed().int(profile, 0, 2)
    for slot, key, shard in ((0, 0, True), (1, 1, False)):
        relay_step(s, slot, 0).int(key, 0, 3).bool(True)
        relay_whole(relay_step(s, slot, 1).int(0, 0, 3), UPGRADE)
        relay_whole(relay_step(s, slot, 2).bool(True).bool(True), 108)
        relay_step(s, slot, 3).bool(shard)
    relay_whole(relay_step(s, 0, 4).int(1, 0, 3).int(100, 0, 3000).int(0x41, 0, 255).bool(True), 5 + 32 + 100)
    relay_step(s, 0, 12).bool(False).bool(False)
    relay_step(s, 1, 10).bool(True)
    relay_whole(relay_step(s, 0, 6).int(8, 0, 10).bytes(b"pingpong").bool(True), 13)
    relay_step(s, 0, 10).bool(True)
    relay_step(s, 1, 11)
    relay_step(s, 0, 12).bool(False).bool(False)
    relay_step(s, 0, 10).bool(True)
    write("relay_core", "exchange%d" % profile, s.data())

# relay_core in a region: a client logs in, another logs in with the region's key and watches
# (it hears of the first), the relay's link to the other relay logs in there and hears of a key
# only that relay has, and the first client's packet to that key goes over the link.
ANSWER = len(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n\r\n")
s = Seed().int(3, 0, 5)
for slot, key in ((0, 0), (1, 1)):
    relay_step(s, slot, 0).int(key, 0, 3).bool(True)
    relay_whole(relay_step(s, slot, 1).int(0, 0, 3), UPGRADE)
relay_whole(relay_step(s, 0, 2).bool(True).bool(True), 108)
relay_step(s, 0, 3).bool(True)
relay_whole(relay_step(s, 1, 16).bool(True).bool(True), 184)
relay_step(s, 1, 3).bool(False)
relay_whole(relay_step(s, 1, 17).int(0, 0, 2).bool(True), 5)
relay_step(s, 1, 10).bool(True)
relay_step(s, 0, 18).bool(True)
relay_whole(relay_step(s, 0, 18).int(0, 0, 8).bool(True), ANSWER)
relay_whole(relay_step(s, 0, 18).int(1, 0, 8), 45)
relay_step(s, 0, 19).bool(True)
relay_whole(relay_step(s, 0, 18).int(2, 0, 8), 58)
relay_whole(relay_step(s, 0, 18).int(3, 0, 8).int(4, 0, 4), 37)
relay_whole(relay_step(s, 0, 5).int(100, 0, 3000).int(0x41, 0, 255).bool(True), 5 + 32 + 100)
relay_step(s, 0, 12).bool(False).bool(False)
relay_step(s, 0, 19).bool(True)
write("relay_core", "region", s.data())
