#!/usr/bin/env python3
"""Writes the seed inputs of vqtool's image and CSV fuzz targets into
fuzz/corpus/read_pgm/, read_png/ and read_csv/.

Run by hand when the seeds should change; the files it writes are kept in
the repository and nothing runs this at build time.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, palette=None, interlace=0):
    """rows: the raw scanlines, packed as the depth needs, without filter bytes."""
    head = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    body = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
    if palette:
        body += chunk(b"PLTE", palette)
    raw = b"".join(b"\x00" + row for row in rows)
    return body + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def pack(values, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    per = 8 // depth
    out = bytearray()
    for i in range(0, len(values), per):
        byte = 0
        group = values[i:i + per] + [0] * (per - len(values[i:i + per]))
        for v in group:
            byte = byte << depth | v
        out.append(byte)
    return bytes(out)


def grey_rows(width, height, depth, channels=1):
    top = (1 << depth) - 1
    return [pack([(x * 7 + y * 3 + c) % (top + 1) for x in range(width) for c in range(channels)],
                 depth) for y in range(height)]


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for depth in (1, 2, 4, 8, 16):
        write("read_png", "grey-%d" % depth, png(5, 3, depth, 0, grey_rows(5, 3, depth)))
    write("read_png", "grey-alpha-8", png(4, 2, 8, 4, grey_rows(4, 2, 8, 2)))
    write("read_png", "rgb-8", png(4, 2, 8, 2, grey_rows(4, 2, 8, 3)))
    write("read_png", "rgb-16", png(2, 2, 16, 2, grey_rows(2, 2, 16, 3)))
    write("read_png", "rgba-8-grey", png(3, 1, 8, 6, grey_rows(3, 1, 8, 4)) + b"\x01")
    write("read_png", "palette-4", png(4, 2, 4, 3, grey_rows(4, 2, 2),
                                       palette=bytes(range(12))))
    write("read_png", "truncated", png(8, 8, 8, 0, grey_rows(8, 8, 8))[:60])

    write("read_pgm", "p5-8", b"P5\n4 2\n255\n" + bytes(range(8)))
    write("read_pgm", "p5-16", b"P5 2 2 65535\n" + bytes(range(8)))
    write("read_pgm", "p2-comments", b"P2 # c\n3 1\n# m\n9\n1 2\n# in\n9")
    write("read_pgm", "p6-grey", b"P6\n2 1\n255\n" + bytes(range(6)))
    write("read_pgm", "p3-plain", b"P3\n1 1\n15\n1 2 3\n")
    write("read_pgm", "truncated", b"P5 9 9 255\nabc")

    write("read_csv", "numbers", b"\x00" + b"1,2,3\n4,5,6\n")
    write("read_csv", "freq-header", b"\x00" + b"e1,e2,freq\n3,4,2\ne1,e2,freq\n1,2,5\n")
    write("read_csv", "pandas-columns", b"\x00" + b"0,1,2\n10,20,30\n")
    write("read_csv", "numpy-default",
          b"\x00" + b"1.000000000000000000e+02 2.550000000000000000e+02\n")
    write("read_csv", "pandas-index", b"\x00" + b",a,b\n0,1,2\n")
    write("read_csv", "codebook-freq", b"\x09" + b"# c\n1,2,3\r\n1,2,3\n")
    write("read_csv", "declared-header", b"\x02" + b"1,2\n3,4\n")
    write("read_csv", "fraction", b"\x04" + b"1,2.5\n")


if __name__ == "__main__":
    main()
