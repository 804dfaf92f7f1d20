"""Files as arrays: reading against an independent reader, writing in the
fewest bytes, and every refusal of the reader as an exception with the tool's
text and the process going on."""

import pathlib
import shutil

import numpy as np
import pytest

import tarven
from tarven import _tarven
from conftest import DATA, SOURCE, run_tool


def independent_read(path):
    """A reader of the version 2 layout written from the format's description."""
    raw = pathlib.Path(path).read_bytes()
    lines = raw.split(b"\n", 11)
    header = [int(lines[k]) for k in range(1, 9)]
    bx, by, count, _, width, _, max_value, _ = header
    has_method = not lines[9].startswith(b"-")
    method = lines[9].decode() if has_method else ""
    body = raw[len(b"\n".join(lines[:10 if has_method else 9])) + 1:]
    body = body[body.index(b"\n") + 1:]  # the dashes
    vectors, freq, names, at = [], [], [], 0
    for _ in range(count):
        end = body.index(b"\0", at)
        names.append(body[at:end].decode())
        at = end + 1
        elements = []
        for _ in range(bx * by):
            elements.append(int.from_bytes(body[at:at + width], "big", signed=width == 4))
            at += width
        vectors.append(elements)
        freq.append(int.from_bytes(body[at:at + 4], "big", signed=True))
        at += 4
    kind = "codebook" if lines[0].startswith(b"VQ CODEBOOK") else "training set"
    return dict(vectors=np.array(vectors, dtype=np.int64).reshape(count, bx * by),
                freq=np.array(freq), block=(bx, by), max_value=max_value, kind=kind,
                names=names, method=method)


def assert_same(record, expected):
    assert np.array_equal(record.vectors, expected["vectors"])
    assert record.freq.dtype == np.int64 and np.array_equal(record.freq, expected["freq"])
    for key in ("block", "max_value", "kind", "names", "method"):
        assert getattr(record, key) == expected[key], key


@pytest.mark.parametrize("name", sorted(p.name for p in DATA.glob("*.ts")))
def test_shipped_files_read_as_an_independent_reader_reads_them(name):
    record = tarven.read(DATA / name)
    assert record.vectors.dtype == np.uint8
    assert_same(record, independent_read(DATA / name))


def test_old_versions_read(tmp_path):
    corpus = SOURCE / "fuzz" / "corpus" / "read_codebook"
    for name in ("v0-training-set", "v1-training-set", "v1-codebook"):
        record = tarven.read(corpus / name)
        assert record.vectors.shape[1] == record.block[0] * record.block[1]
    assert tarven.read(corpus / "v1-codebook").kind == "codebook"


@pytest.mark.parametrize("top, low, width, dtype", [
    (255, 0, 1, np.uint8), (256, 0, 2, np.uint16), (65535, 0, 2, np.uint16),
    (65536, 0, 3, np.int32), (16777216, 0, 4, np.int32), (5, -1, 4, np.int32),
    (2147483647, -2147483648, 4, np.int32)])
def test_write_takes_the_fewest_bytes_and_reads_back(tmp_path, top, low, width, dtype):
    vectors = np.array([[low, top, 0, 1], [1, 2, 3, 4], [top, top, low, low]])
    path = tmp_path / "set.cb"
    tarven.write(path, vectors, freq=[3, 0, -2], block=(2, 2), kind="codebook",
                 names=["first", "", "x" * 79], method="made by a test")
    assert int(path.read_bytes().split(b"\n")[5]) == width
    record = tarven.read(path)
    assert record.vectors.dtype == dtype
    assert_same(record, dict(vectors=vectors, freq=[3, 0, -2], block=(2, 2), max_value=top,
                             kind="codebook", names=["first", "", "x" * 79],
                             method="made by a test"))
    assert_same(record, independent_read(path))


def test_a_read_file_writes_back_byte_for_byte(tmp_path):
    tarven.write(tmp_path / "copy.ts", tarven.read(DATA / "camera.ts"))
    assert (tmp_path / "copy.ts").read_bytes() == (DATA / "camera.ts").read_bytes()


def test_file_errors_carry_the_tools_text(tmp_path):
    missing = tmp_path / "missing.ts"
    with pytest.raises(FileNotFoundError, match=f"^ERROR: Cannot find the file: {missing}$"):
        tarven.read(missing)
    path = tmp_path / "set.ts"
    tarven.write(path, [[1, 2]])
    with pytest.raises(FileExistsError, match=f"^ERROR: File already exists: {path}$"):
        tarven.write(path, [[3, 4]])
    tarven.write(path, [[3, 4]], overwrite=True)
    assert tarven.read(path).vectors.tolist() == [[3, 4]]
    inside_missing = tmp_path / "no" / "set.ts"
    with pytest.raises(OSError, match="^ERROR: Couldn't open the file: "):
        tarven.write(inside_missing, [[1]])


@pytest.mark.parametrize("existing", [False, True])
def test_a_failed_write_leaves_the_old_file_and_no_fragment(tmp_path, existing):
    """A disk that fills up after 4096 bytes: the tool's text, the old file
    intact, nothing else in the folder, and the process goes on."""
    import resource
    import signal
    path = tmp_path / "camera.ts"
    if existing:
        path.write_bytes(b"old")
    data = tarven.read(DATA / "camera.ts")
    saved = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, saved[1]))
        with pytest.raises(OSError, match=f"^ERROR: Couldn't write the file: {path}$"):
            tarven.write(path, data, overwrite=True)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, saved)
        signal.signal(signal.SIGXFSZ, previous)
    assert sorted(p.name for p in tmp_path.iterdir()) == (["camera.ts"] if existing else [])
    if existing:
        assert path.read_bytes() == b"old"
    tarven.write(path, data, overwrite=True)
    assert path.read_bytes() == (DATA / "camera.ts").read_bytes()


def hostile_files():
    corpus = SOURCE / "fuzz" / "corpus" / "read_codebook"
    regression = SOURCE / "fuzz" / "regression"
    return sorted(p for p in [*corpus.iterdir(), *regression.rglob("*")] if p.is_file())


@pytest.mark.parametrize("path", hostile_files(), ids=lambda p: p.name)
def test_every_hostile_file_raises_the_tools_text(tmp_path, path):
    copy = tmp_path / "input.ts"
    shutil.copyfile(path, copy)
    try:
        tarven.read(copy)
    except ValueError as refusal:
        status, _, err = run_tool("-N1", "-Q0", "-S1", "-D", copy)
        assert status == 255 and err.strip() == str(refusal)


# The reading takes three blocks (the elements, the frequencies and its
# buffer): each one refused in turn.
@pytest.mark.parametrize("skip", [0, 1, 2])
def test_running_out_of_memory_raises_and_frees_everything(skip):
    _tarven.fail_allocation_after(skip)
    with pytest.raises(MemoryError, match="Out of memory"):
        tarven.read(DATA / "camera.ts")
    assert len(tarven.read(DATA / "camera.ts")) == 16359


@pytest.mark.parametrize("vectors, message", [
    ([[1.5, 2]], "whole numbers"), ([[float("nan")]], "whole numbers"),
    ([[2 ** 31]], "within 32 bits"), ([[0, -2 ** 31 - 1]], "within 32 bits"),
    ([1, 2], "2-dimensional"), ([["a"]], "integers"),
    (np.zeros((2, 0), dtype=int), "at least one element")])
def test_bad_arrays_are_refused(tmp_path, vectors, message):
    with pytest.raises(ValueError, match=message):
        tarven.write(tmp_path / "x.ts", vectors)
    assert not (tmp_path / "x.ts").exists()


SMALL = [[0, 127, 7, 1], [3, 2, 1, 0]]
WIDE = [[-5, 2 ** 31 - 1, 0, 9], [-2 ** 31, 0, 1, 2]]


@pytest.mark.parametrize("values, convert", [
    (SMALL, lambda a: a.astype(np.uint8)), (SMALL, lambda a: a.astype(np.int16)),
    (SMALL, lambda a: a.astype(np.uint32)), (SMALL, lambda a: a.astype(np.uint64)),
    (SMALL, lambda a: a.astype(np.float64)), (WIDE, lambda a: a),
    (WIDE, lambda a: np.asfortranarray(a)), (WIDE, lambda a: np.repeat(a, 2, axis=1)[:, ::2]),
    (np.zeros((0, 4), dtype=np.int64), lambda a: a)],
    ids=["uint8", "int16", "uint32", "uint64", "float64", "int64", "int64 columns first",
         "int64 strided", "int64 empty"])
def test_every_element_type_writes_what_int32_writes(tmp_path, values, convert):
    vectors = np.array(values, dtype=np.int64)
    tarven.write(tmp_path / "int32.ts", vectors.astype(np.int32), freq=np.arange(len(vectors)))
    tarven.write(tmp_path / "other.ts", convert(vectors), freq=np.arange(len(vectors)))
    assert (tmp_path / "other.ts").read_bytes() == (tmp_path / "int32.ts").read_bytes()


@pytest.mark.parametrize("arguments, message", [
    (dict(block=(3, 1)), "does not fit"), (dict(freq=[1]), "entries for"),
    (dict(kind="partitioning"), "kind"), (dict(names=["a\0b", ""]), "NUL"),
    (dict(names=["y" * 80, ""]), "^ERROR: Name of vector 0 is longer than 79 characters.$"),
    (dict(freq=[2 ** 31 - 1, 1]), "^ERROR: Total frequency does not fit in 32 bits.$")])
def test_bad_write_arguments_are_refused(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        tarven.write(tmp_path / "x.ts", [[1, 2], [3, 4]], **arguments)


def test_writing_a_read_file_takes_the_arguments_given_over_its_fields(tmp_path, camera):
    tarven.write(tmp_path / "book.cb", camera, kind="codebook", method="", block=(16, 1))
    record = tarven.read(tmp_path / "book.cb")
    assert (record.kind, record.method, record.block) == ("codebook", "", (16, 1))
    assert np.array_equal(record.vectors, camera.vectors)
