"""Writes the images that sample.rc refers to into the folder given as the argument."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tools'))
import resimages  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
# A 3-image toolbar strip, 8 x 6 each: red, green and blue squares on grey.
strip = [[7] * 24 for _ in range(6)]
for img, colour in enumerate((9, 10, 12)):
    for y in range(1, 5):
        for x in range(1, 7):
            strip[y][img * 8 + x] = colour
resimages.write_bmp(os.path.join(out, 'strip.bmp'), strip)
square = [[12 if 2 <= x < 14 and 2 <= y < 14 else 15 for x in range(16)] for y in range(16)]
clear = [[0 if 2 <= x < 14 and 2 <= y < 14 else 1 for x in range(16)] for y in range(16)]
def doubled(rows):
    return [[v for v in row for _ in (0, 1)] for row in rows for _ in (0, 1)]


resimages.write_ico(os.path.join(out, 'app.ico'), [(square, clear), (doubled(square), doubled(clear))])
resimages.write_cur(os.path.join(out, 'hand.cur'), [(square, clear, (3, 5))])
