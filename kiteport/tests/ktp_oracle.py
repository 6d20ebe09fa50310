#!/usr/bin/env python3
"""Independent decoder of the LAN wire protocol, written from the protocol's tables.

    ktp_oracle.py packet FILE            decode a plain packet
    ktp_oracle.py datagram FILE AUTHOR   decrypt a datagram with the openssl tool first

Prints one "name=value" line per field. The cipher is AES-256-CBC with key SHA-256(AUTHOR),
an all-zero IV and no padding; the CRC is zlib's CRC-32 with the seed transform (register
starting at 0, no final inversion).
"""
import hashlib
import struct
import subprocess
import sys
import zlib

COMMANDS = {1: "request", 2: "session_start", 3: "session_ok", 4: "buffer", 5: "buffer_recv",
            6: "finished", 7: "file_ok", 8: "ping", 9: "pong", 10: "redirect", 11: "redirect_response"}


def crc(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def decrypt(datagram, author):
    key = hashlib.sha256(author.encode()).hexdigest()
    magic_len = datagram[:8]
    length = struct.unpack_from("<I", datagram, 4)[0]
    tail = length - 8
    p = tail + 16 - tail % 16
    print("datagram_size=%d" % len(datagram))
    print("expected_size=%d" % (8 + p))
    body = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", "0" * 32,
                           "-nopad"], input=datagram[8:], capture_output=True, check=True).stdout
    plain = magic_len + body
    print("padding_zero=%d" % int(all(b == 0 for b in plain[length:])))
    return plain


def decode(pkt):
    out = []
    magic, length, version, crc_field, command, ident = struct.unpack_from("<6I", pkt, 0)
    out += [("magic_bytes", pkt[:4].hex()), ("magic", "%08X" % magic), ("length", length),
            ("version", "%X" % version), ("crc_ok", int(crc(pkt[16:length]) == crc_field)),
            ("command", command), ("id", ident)]
    kind = COMMANDS.get(command)
    if kind == "request":
        out += [("versions", text(pkt[24:44])), ("port_field", struct.unpack_from("<H", pkt, 44)[0]),
                ("file_type", pkt[46]), ("sid", text(pkt[47:302])), ("jid", text(pkt[302:557])),
                ("author", text(pkt[557:812])), ("local_ip", text(pkt[812:832])),
                ("server_port", struct.unpack_from("<H", pkt, 832)[0])]
    elif kind in ("session_start", "session_ok", "ping", "pong"):
        out.append(("value", struct.unpack_from("<I", pkt, 24)[0]))
        if kind == "session_ok":
            out.append(("tail_zero", int(all(b == 0 for b in pkt[28:68]))))
    elif kind == "buffer":
        seg, seglen, count, index, cap, dlen = struct.unpack_from("<IIHHII", pkt, 24)
        out += [("segment_index", seg), ("segment_length", seglen), ("block_count", count),
                ("block_index", index), ("capacity", cap), ("data_length", dlen),
                ("data_crc", "%08X" % crc(pkt[44:44 + dlen]))]
    elif kind == "buffer_recv":
        out += [("segment_index", struct.unpack_from("<I", pkt, 24)[0]),
                ("block_index", struct.unpack_from("<i", pkt, 28)[0])]
    elif kind == "redirect":
        n = struct.unpack_from("<I", pkt, 24)[0]
        out.append(("count", n))
        for i in range(n):
            e = 28 + 361 * i
            out += [("entry%d_jid" % i, text(pkt[e:e + 50])), ("entry%d_ip" % i, text(pkt[e + 50:e + 100])),
                    ("entry%d_author" % i, text(pkt[e + 100:e + 355])),
                    ("entry%d_port" % i, struct.unpack_from("<H", pkt, e + 355)[0]),
                    ("entry%d_version" % i, "%X" % struct.unpack_from("<I", pkt, e + 357)[0])]
    for name, value in out:
        print("%s=%s" % (name, value))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if mode == "datagram":
        data = decrypt(data, sys.argv[3])
    decode(data)


if __name__ == "__main__":
    main()
