#!/usr/bin/env python3
"""Reads a registry export file on its own terms and prints one line per value:

    <key path>|<value name or @>|<type>|<data>

Text types (REG_SZ, REG_EXPAND_SZ) print their text without the terminator (text data
without its terminator prints as "hex(1)" or "hex(2)" bytes), REG_DWORD prints its number in
decimal, everything else its bytes in hex. Keys without values print
"<key path>|" alone. Exits 1 with a message on anything outside the format: a missing byte
order mark or header, lines not ended by CRLF, a text value with a NUL inside, hex lines over
80 columns, a malformed line.
"""
import re
import sys

TYPES = {1: "REG_SZ", 2: "REG_EXPAND_SZ", 3: "REG_BINARY", 4: "REG_DWORD"}
QUOTED = r'"((?:[^"\\]|\\.)*)"'


def fail(msg):
    print("read_reg: " + msg, file=sys.stderr)
    sys.exit(1)


def unescape(s):
    return re.sub(r'\\(.)', lambda m: m.group(1), s)


def show(s):
    """Line breaks shown as \\n and \\r, so that one value stays on one output line."""
    return s.replace("\n", "\\n").replace("\r", "\\r")


def main():
    raw = open(sys.argv[1], "rb").read()
    if raw[:2] != b"\xff\xfe":
        fail("no UTF-16LE byte order mark")
    text = raw[2:].decode("utf-16-le")
    if not text.endswith("\r\n") or "\n" in text.replace("\r\n", ""):
        fail("lines are not all ended by CRLF")
    lines = text.split("\r\n")[:-1]
    if lines[0] != "Windows Registry Editor Version 5.00":
        fail("bad header " + repr(lines[0]))
    joined = []
    for line in lines[1:]:
        continuing = joined and joined[-1].endswith("\\") and "=hex" in joined[-1]
        if (continuing or "=hex" in line) and len(line) > 80:
            fail("hex line over 80 columns")
        if continuing:
            if not line.startswith("  "):
                fail("continuation line not indented")
            joined[-1] = joined[-1][:-1] + line.strip()
        else:
            joined.append(line)
    key = None
    for line in joined:
        if line == "":
            continue
        m = re.fullmatch(r"\[(.+)\]", line)
        if m:
            key = m.group(1)
            print(key + "|")
            continue
        if key is None:
            fail("value before the first key")
        m = re.fullmatch(r'(@|' + QUOTED + r')=(.*)', line)
        if not m:
            fail("bad line " + repr(line))
        name = "@" if m.group(1) == "@" else unescape(m.group(2))
        data = m.group(3)
        m = re.fullmatch(QUOTED, data)
        if m:
            print("%s|%s|REG_SZ|%s" % (key, name, show(unescape(m.group(1)))))
            continue
        m = re.fullmatch(r"dword:([0-9a-f]{8})", data)
        if m:
            print("%s|%s|REG_DWORD|%d" % (key, name, int(m.group(1), 16)))
            continue
        m = re.fullmatch(r"hex(?:\(([0-9a-f]+)\))?:((?:[0-9a-f]{2}(?:,[0-9a-f]{2})*)?)", data)
        if not m:
            fail("bad data " + repr(data))
        kind = int(m.group(1), 16) if m.group(1) else 3
        blob = bytes(int(b, 16) for b in m.group(2).split(",")) if m.group(2) else b""
        tname = TYPES.get(kind, "hex(%x)" % kind)
        text_ok = len(blob) >= 2 and len(blob) % 2 == 0 and blob[-2:] == b"\0\0"
        if kind in (1, 2) and text_ok:
            s = blob[:-2].decode("utf-16-le", "surrogatepass")
            if "\0" in s:
                fail("text value with a NUL inside")
            print("%s|%s|%s|%s" % (key, name, tname, show(s)))
        else:  # raw bytes, also text types whose data lacks its terminator
            print("%s|%s|%s|%s" % (key, name, "hex(%x)" % kind if kind in (1, 2) else tname, blob.hex()))


main()
