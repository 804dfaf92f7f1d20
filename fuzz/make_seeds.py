#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Run by hand when the seeds should change; the files it writes are kept in
the repository and nothing runs this at build time.

current() and old() build files exactly as TrainingSetBytes in
tests/support/test_files.h does for the same layout (the test byte builder);
change both together. CodebookFiles.FuzzSeedsAgreeWithTheTestByteBuilder in
tests/unit/cb/cbfile_test.cpp compares a few of the written seeds with it.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
SEPARATOR = b"-" * 37 + b"\n"


def big(value, width):
    return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


def little(value, width):
    return (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")


def current(vectors, bx=1, by=1, bpe=1, maxvalue=255, version=b"VQ TRAINING SET 2.0",
            method=b"", total=None, spare1=0, spare2=0, header=None):
    """A version 2 file; vectors are (elements, freq, name)."""
    if total is None:
        total = sum(freq for _, freq, _ in vectors)
    values = [bx, by, len(vectors), total, bpe, spare1, maxvalue, spare2]
    text = version + b"\n"
    text += header if header is not None else b"".join(b"%d\n" % v for v in values)
    if method:
        text += method + b"\n"
    text += SEPARATOR
    for elements, freq, name in vectors:
        text += name + b"\0"
        text += b"".join(big(e, bpe) for e in elements)
        text += big(freq, 4)
    return text


def old(vectors, bx=1, by=1, version=b"VQ TRAINING SET 1.0", method=b"made by hand",
        maxvalue=255, spare2=7):
    """A version 0 or 1 file: one byte per element, little-endian 2-byte freq."""
    text = version + b"\n"
    for v in (bx, by, len(vectors), spare2, 0, 0, 0, maxvalue):
        text += b"%d\n" % v
    if version.startswith(b"VQ CODEBOOK"):
        text += method + b"\n"
    text += SEPARATOR
    for elements, freq in vectors:
        text += bytes(elements) + little(freq, 2)
    return text


def training_sets():
    name79 = b"n" * 79
    seeds = {
        "v2-one-vector": current([([7], 1, b"")]),
        "v2-names-0-5-79": current(
            [([1, 2], 1, b""), ([3, 4], 2, b"five5"), ([250, 9], 3, name79)], bx=2),
        "v2-two-byte": current(
            [([258, 1, 65535, 0], 1, b"x"), ([0, 0, 0, 0], 4, b"")], bx=2, by=2, bpe=2,
            maxvalue=65535),
        "v2-three-byte": current(
            [([0xFFFFFF, 5, 6], 2, b"big"), ([1, 2, 3], 1, b""), ([1, 2, 4], 1, b"")], bx=3,
            bpe=3, maxvalue=0xFFFFFF),
        "v2-four-byte-signed": current(
            [([-2, 2147483647], 1, b"s"), ([-2147483648, 0], 1, b""), ([5, 5], 2, b"")], bx=1,
            by=2, bpe=4, maxvalue=2147483647),
        "v2-method": current(
            [([1, 1], 1, b"a"), ([2, 2], 1, b"b"), ([9, 9], 1, b"c")], bx=2,
            method=b"random codebook", version=b"VQ CODEBOOK 2.0"),
        "v2-totalfreq-differs": current([([1], 5, b""), ([2], 7, b"")], total=10),
        "v2-zero-and-duplicate": current(
            [([4, 4], 0, b""), ([4, 4], 3, b"twin"), ([4, 4], 1, b""), ([0, 1], 2, b"")], bx=2),
        "v2-hex-octal-one-line": current(
            [([1, 2, 3, 4, 5, 6, 7, 8], 1, b""), ([8, 7, 6, 5, 4, 3, 2, 1], 2, b"r")],
            header=b"0x2 04 2 3\t1 0 0377 0\n"),
        "v2-crlf-header": current(
            [([10], 1, b""), ([20], 1, b"")], header=b"1\r\n1\r\n2\r\n2\r\n1\r\n0\r\n255\r\n0\r\n"),
        "v2-spare-values": current([([3, 3, 3], 2, b""), ([1, 2, 3], 1, b"")], bx=3, spare1=-5,
                                   spare2=123456),
        "v2-empty": current([], bx=4, by=4),
        "v1-codebook": old([([1, 2], 3), ([3, 4], 0x0201), ([1, 2], 1)], bx=2,
                           version=b"VQ CODEBOOK 1.0"),
        "v1-training-set": old([([5, 6, 7], 1), ([255, 0, 1], 65535)], bx=3),
        "v0-training-set": old([([9], 2), ([8], 1), ([7], 1)], version=b"VQ TRAINING SET 0.0"),
        "v10-reads-as-old": old([([1], 1), ([2], 1)], version=b"VQ CODEBOOK 10.0"),
        "bad-version-3": current([([1], 1, b"")], version=b"VQ CODEBOOK 3.0"),
        "bad-no-digit": b"VQ TRAINING SET\n1\n1\n0\n0\n1\n0\n255\n0\n" + SEPARATOR,
        "bad-empty": b"",
        "bad-nul-header": b"\0VQ TRAINING SET 2.0\n",
        "bad-long-name": current([([1], 1, b"")])[:-6] + b"m" * 80,
        "bad-truncated": current([([1, 2, 3], 1, b"abc"), ([4, 5, 6], 1, b"")], bx=3)[:-3],
        "bad-bytes-per-element": current([([1], 1, b"")], bpe=5),
        "bad-block-size": current([], bx=0, by=3),
        "bad-huge-count": b"VQ TRAINING SET 2.0\n1\n1\n2000000000\n1\n1\n0\n255\n0\n" + SEPARATOR
        + b"\0\1\0\0\0\1",
        "bad-not-integer": b"VQ TRAINING SET 2.0\nx\n",
        "bad-negative-freq": current([([1], -1, b""), ([2], 3, b"")]),
        "bad-all-freq-zero": current([([1], 0, b""), ([2], 0, b"")]),
    }
    return seeds


def partitionings():
    dashes = SEPARATOR
    return {
        "plain": b"VQ PARTITIONING 2.0\n2\n4\n" + dashes + b"1 a\n2\n1 c\n2 dd\n",
        "method": b"VQ PARTITIONING 2.0\n3\n4\nrandom method\n" + dashes + b"3\n2\n1\n3\n",
        "one-partition": b"VQ PARTITIONING 2.0\n1\n4\n" + dashes + b"1\n1\n1\n1\n",
        "empty-partitions": b"VQ PARTITIONING 2.0\n10\n4\n" + dashes + b"10\n1\n10\n5\n",
        "hex-octal-blank-lines": b"VQ PARTITIONING 2.0\n0x3\n04\n" + dashes
        + b"\n02 anything\n0x3\n\n\n1\n03\n",
        "codebook-first-line": b"VQ CODEBOOK 2.0\n2\n4\n" + dashes + b"2\n2\n1\n1\n",
        "bad-index": b"VQ PARTITIONING 2.0\n2\n4\n" + dashes + b"1\n3\n1\n1\n",
        "bad-zero-index": b"VQ PARTITIONING 2.0\n2\n4\n" + dashes + b"0\n1\n1\n1\n",
        "bad-short": b"VQ PARTITIONING 2.0\n2\n4\n" + dashes + b"1\n2\n",
        "bad-size": b"VQ PARTITIONING 2.0\n2\n3\n" + dashes + b"1\n2\n1\n",
        "bad-word": b"VQ PARTITIONING 2.0\n2\n4\n" + dashes + b"x\n1\n1\n1\n",
        "bad-empty": b"",
        "bad-count": b"VQ PARTITIONING 2.0\n0\n4\n" + dashes + b"1\n1\n1\n1\n",
    }


def command_lines():
    lines = [
        [b"-S5", b"in.ts"],
        [b"-N1", b"-Q0", b"-O", b"a", b"b"],
        [b"-s300", b"-S512,7", b"x"],
        [b"-S,5", b"x"],
        [b"-S0", b"x"],
        [b"-S30001", b"x"],
        [b"-S", b"x"],
        [b"-x"],
        [b"-"],
        [b"-N2000000", b"x"],
        [b"-S5x", b"-S-5", b"-O0", b"-W", b"-D", b"-C", b"in", b"out"],
        [b"a.ts", b"A.TS"],
        [b"a", b"b", b"c"],
        [b"only"],
        [b"dir.d/name", b"out"],
        [b"n" * 5000],
        [b"-Q99", b"-N1000000", b"-S30000", b"t", b"u"],
        [b"-S99999999999999999999", b"x"],
        [b"-Q" + b",".join([b"1"] * 25), b"x"],
    ]
    seeds = {}
    for i, args in enumerate(lines):
        seeds["line-%02d" % i] = b"\n".join(args)
    seeds["nul-separated"] = b"\0".join([b"-S7", b"-N3", b"set", b"out"])
    seeds["no-arguments"] = b""
    return seeds


def refine_inputs(sets):
    """A codebook and a training set in one input: the codebook's length in
    two bytes, most significant first, then the codebook, then the set."""
    def pair(book, ts):
        return len(book).to_bytes(2, "big") + book + ts

    book = b"VQ CODEBOOK 2.0"
    seeds = {}
    square = current([([0, 0], 3, b""), ([1, 9], 1, b""), ([8, 8], 2, b""), ([9, 0], 1, b""),
                      ([5, 5], 4, b"")], bx=2, maxvalue=9)
    seeds["two-of-five"] = pair(current([([0, 0], 1, b""), ([0, 1], 1, b"")], bx=2, maxvalue=9,
                                        version=book), square)
    seeds["equal-codevectors"] = pair(current([([5, 5], 1, b"")] * 3, bx=2, maxvalue=9,
                                              version=book), square)
    seeds["more-codevectors-than-vectors"] = pair(
        current([([i, 9 - i], 1, b"") for i in range(7)], bx=2, maxvalue=9, version=book), square)
    seeds["negative-elements"] = pair(
        current([([-2], 1, b"")], bpe=4, maxvalue=0, version=book),
        current([([-1], 1, b""), ([-2], 2, b"")], bpe=4, maxvalue=0))
    seeds["zero-frequencies"] = pair(
        current([([1, 1], 1, b"")], bx=2, maxvalue=9, version=book),
        current([([1, 2], 0, b""), ([3, 4], 0, b"")], bx=2, maxvalue=9))
    seeds["shape-differs"] = pair(current([([1, 1], 1, b"")], by=2, maxvalue=9, version=book),
                                  square)
    seeds["set-as-codebook"] = pair(sets["v2-two-byte"], square)
    return seeds


def design_inputs(sets):
    """A control byte (bit 0: --plain; bits 1-3: the start's size less 1;
    bit 4: three threads), then the refine input."""
    seeds = {}
    for k, (name, data) in enumerate(sorted(refine_inputs(sets).items())):
        seeds[name] = bytes([(k * 7) % 32]) + data
    return seeds


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    sets = training_sets()
    write("read_codebook", sets)
    # The whole run gets the readable sets and a few that only the run refuses.
    run = {k: v for k, v in sets.items() if not k.startswith("bad-")}
    run["bad-negative-freq"] = sets["bad-negative-freq"]
    run["bad-all-freq-zero"] = sets["bad-all-freq-zero"]
    run["one-distinct-vector"] = current([([3, 3], 2, b""), ([3, 3], 1, b"same")], bx=2)
    write("whole_run", run)
    write("read_partitioning", partitionings())
    write("command_line", command_lines())
    write("refine", refine_inputs(sets))
    write("design", design_inputs(sets))


if __name__ == "__main__":
    main()
