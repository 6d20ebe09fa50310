"""Small image files for resource scripts: 16-colour bitmaps, icons and cursors.

Images are given as rows of palette indices (top row first); the standard 16-colour palette
below is the one that every 4-bit image here uses.
"""
import struct

PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]


def _pack4(rows, width):
    """4-bit rows, bottom-up, each padded to 4 bytes."""
    out = bytearray()
    stride = (width * 4 + 31) // 32 * 4
    for row in reversed(rows):
        line = bytearray(stride)
        for x, v in enumerate(row):
            line[x // 2] |= (v & 15) << (0 if x % 2 else 4)
        out += line
    return bytes(out)


def _pack1(rows, width):
    out = bytearray()
    stride = (width + 31) // 32 * 4
    for row in reversed(rows):
        line = bytearray(stride)
        for x, v in enumerate(row):
            if v:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def _palette16():
    return b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE16)


def dib4(rows, mask=None, double_height=False):
    """A 4-bit device-independent bitmap (header, palette, pixels[, AND mask])."""
    h = len(rows)
    w = len(rows[0])
    bits = _pack4(rows, w)
    if mask is not None:
        bits += _pack1(mask, w)
    hdr = struct.pack('<IiiHHIIiiII', 40, w, h * 2 if double_height else h, 1, 4, 0, len(bits), 0, 0, 16, 0)
    return hdr + _palette16() + bits


def write_bmp(path, rows):
    dib = dib4(rows)
    off = 14 + 40 + 64
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', 14 + len(dib), 0, 0, off) + dib)


def _dir_file(path, kind, images):
    """An icon (kind 1) or cursor (kind 2) file; images are (rows, mask, hotspot)."""
    head = struct.pack('<HHH', 0, kind, len(images))
    blobs = [dib4(rows, mask, double_height=True) for rows, mask, _ in images]
    off = 6 + 16 * len(images)
    entries = b''
    for (rows, _, hot), blob in zip(images, blobs):
        w, h = len(rows[0]), len(rows)
        if kind == 1:
            entries += struct.pack('<BBBBHHII', w % 256, h % 256, 16, 0, 1, 4, len(blob), off)
        else:
            entries += struct.pack('<BBBBHHII', w % 256, h % 256, 16, 0, hot[0], hot[1], len(blob), off)
        off += len(blob)
    with open(path, 'wb') as f:
        f.write(head + entries + b''.join(blobs))


def write_ico(path, images):
    """images: list of (rows, mask); mask 1 = transparent."""
    _dir_file(path, 1, [(r, m, (0, 0)) for r, m in images])


def write_cur(path, images):
    """images: list of (rows, mask, (hot_x, hot_y))."""
    _dir_file(path, 2, images)
