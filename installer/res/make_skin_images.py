"""Draws the setup program's skin images: PNG files for the skins and the program icon.

Usage: make_skin_images.py OUTDIR
Every image is computed from simple shapes (gradients, rounded rectangles, strokes) with
anti-aliased edges; the states of one skin sit side by side in one image.
"""
import math
import os
import struct
import sys
import zlib


def png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, top row first."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        c = struct.pack('>I', len(data)) + kind + data
        return c + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)


def hexrgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


def clamp01(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def over(dst, rgb, alpha):
    """Source-over of a colour with coverage alpha onto a premultiplied-free RGBA pixel."""
    r, g, b, a = dst
    sa = alpha
    da = a / 255.0
    oa = sa + da * (1 - sa)
    if oa <= 0:
        return (0, 0, 0, 0)
    mix = lambda s, d: int(round((s * sa + d * da * (1 - sa)) / oa))
    return (mix(rgb[0], r), mix(rgb[1], g), mix(rgb[2], b), int(round(oa * 255)))


def canvas(w, h, fill=(0, 0, 0, 0)):
    return [[fill for _ in range(w)] for _ in range(h)]


def rounded_rect_cov(x, y, x0, y0, x1, y1, radius):
    """Coverage of pixel centre (x+.5, y+.5) by a rounded rectangle."""
    px, py = x + 0.5, y + 0.5
    cx = min(max(px, x0 + radius), x1 - radius)
    cy = min(max(py, y0 + radius), y1 - radius)
    d = math.hypot(px - cx, py - cy) - radius
    return clamp01(0.5 - d)


def fill_rounded(img, ox, x0, y0, x1, y1, radius, rgb, alpha=1.0):
    for y in range(len(img)):
        for x in range(int(x0), int(math.ceil(x1))):
            c = rounded_rect_cov(x, y, x0, y0, x1, y1, radius) * alpha
            if c > 0:
                img[y][ox + x] = over(img[y][ox + x], rgb, c)


def stroke_line(img, ox, w, x0, y0, x1, y1, width, rgb):
    for y in range(len(img)):
        for x in range(w):
            px, py = x + 0.5, y + 0.5
            dx, dy = x1 - x0, y1 - y0
            t = clamp01(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy))
            d = math.hypot(px - (x0 + t * dx), py - (y0 + t * dy)) - width / 2
            c = clamp01(0.5 - d)
            if c > 0:
                img[y][ox + x] = over(img[y][ox + x], rgb, c)


def gradient(w, h, top, bottom, glow=None):
    """A vertical gradient; `glow` adds a soft light disc (cx, cy, radius, strength) in fractions."""
    t, b = hexrgb(top), hexrgb(bottom)
    img = canvas(w, h)
    for y in range(h):
        f = y / max(1, h - 1)
        base = tuple(int(round(t[i] + (b[i] - t[i]) * f)) for i in range(3))
        for x in range(w):
            px = base
            if glow:
                gx, gy, gr, gs = glow
                d = math.hypot(x / w - gx, (y / h - gy) * h / w) / gr
                k = gs * clamp01(1 - d) ** 2
                px = tuple(int(round(c + (255 - c) * k)) for c in px)
            img[y][x] = px + (255,)
    return img


def states(w, h, n, draw):
    img = canvas(w * n, h)
    for s in range(n):
        draw(img, s * w, s)
    return img


def main(out):
    os.makedirs(out, exist_ok=True)
    save = lambda name, img: png(os.path.join(out, name + '.png'), len(img[0]), len(img), img)

    # Backgrounds: stretched over the window, so small images suffice.
    save('bg', gradient(64, 40, '#3d8fe0', '#b9dcf7'))
    save('bg_show', gradient(64, 40, '#1c5f9e', '#2b86d6'))
    save('bg_show1', gradient(64, 40, '#137a8c', '#35b3c4', glow=(0.8, 0.2, 0.5, 0.35)))
    save('bg_show2', gradient(64, 40, '#5b3a99', '#8a67d0', glow=(0.2, 0.3, 0.5, 0.3)))
    save('bg_show3', gradient(64, 40, '#c0561a', '#ee8c3a', glow=(0.5, 0.1, 0.6, 0.3)))
    save('bg_install_success', gradient(64, 40, '#2a8c4a', '#5cc27a', glow=(0.5, 0.3, 0.5, 0.3)))

    # The window's shadow: alpha grows towards the inner edge of a 5,3,5,7 frame.
    w, h, m = 24, 24, (5, 3, 5, 7)
    shadow = canvas(w, h)
    for y in range(h):
        for x in range(w):
            dx = max(m[0] - x, x - (w - 1 - m[2]), 0) / max(m[0], m[2])
            dy = max(m[1] - y, y - (h - 1 - m[3]), 0) / max(m[1], m[3])
            d = min(1.0, math.hypot(dx, dy))
            shadow[y][x] = (0, 0, 0, int(round(70 * (1 - d) ** 2)))
    save('shadow', shadow)

    # Caption buttons: transparent, hover and pushed backgrounds, disabled greyed.
    def sys_button(w, h, backs, glyph):
        def draw(img, ox, s):
            if backs[s]:
                fill_rounded(img, ox, 0, 0, w, h, 0, hexrgb(backs[s]))
            colour = (170, 180, 190) if s == 3 else (255, 255, 255)
            glyph(img, ox, w, h, colour)
        return draw

    def cross(img, ox, w, h, c):
        stroke_line(img, ox, w, w / 2 - 6, h / 2 - 6, w / 2 + 6, h / 2 + 6, 1.6, c)
        stroke_line(img, ox, w, w / 2 + 6, h / 2 - 6, w / 2 - 6, h / 2 + 6, 1.6, c)

    def bar(img, ox, w, h, c):
        stroke_line(img, ox, w, w / 2 - 6, h / 2 + 1, w / 2 + 6, h / 2 + 1, 1.6, c)

    save('sys_btn_close', states(35, 30, 4, sys_button(35, 30, [None, '#e5484d', '#b8343a', None], cross)))
    save('sys_btn_min', states(27, 30, 3, sys_button(27, 30, [None, '#3d7fc4', '#2c5f96', None], bar)))

    # Framed buttons: normal, hover, pushed, disabled.
    def framed(w, h, radius, fills, borders):
        def draw(img, ox, s):
            fill_rounded(img, ox, 0.5, 0.5, w - 0.5, h - 0.5, radius, hexrgb(borders[s]))
            fill_rounded(img, ox, 1.5, 1.5, w - 1.5, h - 1.5, radius - 1, hexrgb(fills[s]))
        return draw

    save('btn_large', states(40, 49, 4, framed(40, 49, 6, ['#2b8ce8', '#4aa3f5', '#1f6fc0', '#b0c4d8'],
                                                   ['#2380d8', '#3a95e8', '#1a5fa6', '#a3b7cb'])))
    save('btn_selpath', states(24, 36, 4, framed(24, 36, 4, ['#ffffff', '#f3f8fd', '#e3eefa', '#f2f2f2'],
                                                   ['#c8d3de', '#2b8ce8', '#1f6fc0', '#dddddd'])))
    save('edit_input', states(12, 12, 1, framed(12, 12, 3, ['#ffffff'], ['#c8d3de'])))
    save('progress_bg', states(12, 12, 1, lambda img, ox, s: fill_rounded(img, ox, 0, 0, 12, 12, 4, hexrgb('#dfe8f1'))))
    save('progress_fore', states(12, 12, 1, lambda img, ox, s: fill_rounded(img, ox, 0, 0, 12, 12, 4, hexrgb('#2b8ce8'))))

    # Check boxes: unchecked normal/hover/pushed/disabled, then the same checked.
    def checkbox(radius, accent):
        def draw(img, ox, s):
            checked, mouse = s >= 4, s % 4
            border = '#cccccc' if mouse == 3 else accent if mouse in (1, 2) else '#9aa8b6'
            fill_rounded(img, ox, 0.5, 0.5, 15.5, 15.5, radius, hexrgb(border))
            inner = '#f0f0f0' if mouse == 3 else ('#e3eefa' if mouse == 2 else '#ffffff')
            if checked and mouse != 3:
                inner = accent
            fill_rounded(img, ox, 1.5, 1.5, 14.5, 14.5, max(0.5, radius - 1), hexrgb(inner))
            if checked:
                tick = (255, 255, 255) if mouse != 3 else (160, 160, 160)
                stroke_line(img, ox, 16, 4, 8.5, 7, 11.5, 1.8, tick)
                stroke_line(img, ox, 16, 7, 11.5, 12, 5, 1.8, tick)
        return draw

    save('checkbox_common', states(16, 16, 8, checkbox(3, '#2b8ce8')))
    save('checkbox_custominstall', states(16, 16, 8, checkbox(8, '#1aa37a')))

    # Message-box icons: information, question, warning, error.
    def msg_icon(img, ox, s):
        colour = ['#2b8ce8', '#1aa37a', '#e89a2b', '#e5484d'][s]
        fill_rounded(img, ox, 1, 1, 31, 31, 15, hexrgb(colour))
        white = (255, 255, 255)
        if s == 0:
            fill_rounded(img, ox, 14.5, 8, 17.5, 11, 1.5, white)
            fill_rounded(img, ox, 14.5, 13, 17.5, 24, 1.5, white)
        elif s == 1:
            stroke_line(img, ox, 32, 11.5, 11, 16, 8, 2.6, white)
            stroke_line(img, ox, 32, 16, 8, 20.5, 11.5, 2.6, white)
            stroke_line(img, ox, 32, 20.5, 11.5, 16, 16.5, 2.6, white)
            stroke_line(img, ox, 32, 16, 16.5, 16, 19, 2.6, white)
            fill_rounded(img, ox, 14.5, 21.5, 17.5, 24.5, 1.5, white)
        elif s == 2:
            fill_rounded(img, ox, 14.5, 7, 17.5, 19, 1.5, white)
            fill_rounded(img, ox, 14.5, 21, 17.5, 24, 1.5, white)
        else:
            stroke_line(img, ox, 32, 11, 11, 21, 21, 2.6, white)
            stroke_line(img, ox, 32, 21, 11, 11, 21, 2.6, white)

    save('msgbox_icons', states(32, 32, 4, msg_icon))

    # The program icon: a blue rounded square with a white wave, at 16 and 32 pixels.
    def logo(size):
        img = canvas(size, size)
        fill_rounded(img, 0, 0.5, 0.5, size - 0.5, size - 0.5, size / 5, hexrgb('#2b8ce8'))
        k = size / 32
        stroke_line(img, 0, size, 8 * k, 12 * k, 24 * k, 12 * k, 3 * k, (255, 255, 255))
        stroke_line(img, 0, size, 24 * k, 12 * k, 8 * k, 21 * k, 3 * k, (255, 255, 255))
        stroke_line(img, 0, size, 8 * k, 21 * k, 24 * k, 21 * k, 3 * k, (255, 255, 255))
        return img

    images = []
    for size in (16, 32):
        img = logo(size)
        rows = b''.join(bytes(p for px in row for p in (px[2], px[1], px[0], px[3])) for row in reversed(img))
        mask_stride = (size + 31) // 32 * 4
        body = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(rows) + mask_stride * size, 0, 0, 0, 0)
        images.append((size, body + rows + bytes(mask_stride * size)))
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b'', b''
    for size, blob in images:
        entries += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    with open(os.path.join(out, 'logo.ico'), 'wb') as f:
        f.write(head + entries + blobs)


if __name__ == '__main__':
    main(sys.argv[1])
