#!/usr/bin/env python3
"""Independent view of XML files through xml.dom.minidom, for the Domwick tests.

walk FILE...   for every file, its element tree as the element-only walk sees it:
                 DOC <n>
                 E <path> <element child count>
                 C <path> <i> <name> <k>      child i is named name and is the k-th of that name
                 A <path> <name> <hex value>  one line per attribute (namespace declarations too)
               where path is "r" for the root element and "r/i/j" below it.
dump FILE      the whole document: one line per node, indented by depth, texts merged:
                 E <name>, A <name> <hex value> (sorted by name), T <hex text>, P <target> <hex data>
recode SRC DST ENCODING
               writes the UTF-8 text of SRC to DST in ENCODING, behind a declaration naming it
"""
import re
import sys
from xml.dom import minidom, Node


def load(path):
    try:
        return minidom.parse(path)
    except ValueError:
        # Expat reads no multi-byte encodings such as GB18030: decode in Python instead.
        raw = open(path, "rb").read()
        m = re.match(rb"<[?]xml[^>]*encoding=[\"']([A-Za-z0-9._-]+)[\"'][^>]*[?]>", raw)
        text = raw[m.end():].decode(m.group(1).decode("ascii"))
        return minidom.parseString(text)


def hx(s):
    return s.encode("utf-8").hex() or "-"


def walk(path, n, out):
    doc = load(path)
    out.append("DOC %d" % n)
    stack = [("r", doc.documentElement)]
    while stack:
        p, el = stack.pop()
        kids = [c for c in el.childNodes if c.nodeType == Node.ELEMENT_NODE]
        out.append("E %s %d" % (p, len(kids)))
        seen = {}
        for i, c in enumerate(kids):
            k = seen.get(c.tagName, 0)
            seen[c.tagName] = k + 1
            out.append("C %s %d %s %d" % (p, i, c.tagName, k))
        for name, value in el.attributes.items():
            out.append("A %s %s %s" % (p, name, hx(value)))
        for i, c in reversed(list(enumerate(kids))):
            stack.append(("%s/%d" % (p, i), c))


def dump(path, out):
    doc = load(path)

    def node(n, depth):
        pad = " " * depth
        if n.nodeType == Node.ELEMENT_NODE:
            out.append("%sE %s" % (pad, n.tagName))
            for name in sorted(n.attributes.keys()):
                out.append("%s A %s %s" % (pad, name, hx(n.attributes[name].value)))
            text = None
            for c in n.childNodes:
                if c.nodeType in (Node.TEXT_NODE, Node.CDATA_SECTION_NODE):
                    text = (text or "") + c.data
                    continue
                if text is not None:
                    out.append("%s T %s" % (pad, hx(text)))
                    text = None
                node(c, depth + 1)
            if text is not None:
                out.append("%s T %s" % (pad, hx(text)))
        elif n.nodeType == Node.PROCESSING_INSTRUCTION_NODE:
            out.append("%sP %s %s" % (pad, n.target, hx(n.data)))
        elif n.nodeType == Node.COMMENT_NODE:
            out.append("%sC %s" % (pad, hx(n.data)))

    for c in doc.childNodes:
        node(c, 0)


def main():
    out = []
    if sys.argv[1] == "walk":
        for n, path in enumerate(sys.argv[2:]):
            walk(path, n, out)
    elif sys.argv[1] == "dump":
        dump(sys.argv[2], out)
    elif sys.argv[1] == "recode":
        text = open(sys.argv[2], encoding="utf-8").read()
        enc = sys.argv[4]
        decl = '<?xml version="1.0" encoding="%s"?>\n' % enc
        with open(sys.argv[3], "wb") as f:
            f.write((decl + text).encode(enc))
        return
    else:
        sys.exit("unknown mode")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
