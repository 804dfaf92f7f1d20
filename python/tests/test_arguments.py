"""Training data and codebooks as users hand them in: file names in place of
arrays, wrong types, negative frequencies, and shapes too large for the
modules, refused before anything is copied."""

import pathlib
import tracemalloc

import numpy as np
import pytest

import tarven
from conftest import DATA

CAMERA = DATA / "camera.ts"


@pytest.fixture(scope="module")
def book(tmp_path_factory):
    path = tmp_path_factory.mktemp("book") / "camera.cb"
    tarven.write(path, tarven.random_codebook(tarven.read(CAMERA), 64, seed=5), kind="codebook")
    return path


# Each call with its training data and codebook given by the function f.
CALLS = {
    "mean_error": lambda f, t, c: tarven.mean_error(f(t), f(c)),
    "nearest": lambda f, t, c: tarven.nearest(f(t), f(c)),
    "refine": lambda f, t, c: tarven.refine(f(t), f(c), iterations=2),
    "random_errors": lambda f, t, c: tarven.random_errors(f(t), 16, 3, seed=2),
    "random_codebook": lambda f, t, c: tarven.random_codebook(f(t), 16, seed=2),
    "best": lambda f, t, c: tarven.best(f(t), 16, 3, seed=2),
}


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tarven.VQFile):
        return (np.array_equal(a.vectors, b.vectors) and np.array_equal(a.freq, b.freq)
                and (a.block, a.max_value, a.kind, a.names, a.method)
                == (b.block, b.max_value, b.kind, b.names, b.method))
    return np.array_equal(a, b)


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("as_name", [str, pathlib.Path], ids=["str", "PathLike"])
def test_a_file_name_stands_for_the_file_it_names(name, as_name, book):
    call = CALLS[name]
    assert same(call(as_name, CAMERA, book), call(tarven.read, CAMERA, book))


def test_write_copies_the_file_it_is_given_by_name(tmp_path, book):
    tarven.write(tmp_path / "copy.cb", str(book))
    assert (tmp_path / "copy.cb").read_bytes() == book.read_bytes()


@pytest.mark.parametrize("name", CALLS)
def test_a_name_is_read_as_read_reads_it(tmp_path, name):
    with pytest.raises(FileNotFoundError) as direct:
        tarven.read(tmp_path / "missing.ts")
    with pytest.raises(FileNotFoundError) as through:
        CALLS[name](lambda p: p, tmp_path / "missing.ts", tmp_path / "missing.ts")
    assert str(through.value) == str(direct.value)
    (tmp_path / "bad.ts").write_bytes(b"not a training set\n")
    with pytest.raises(ValueError) as direct:
        tarven.read(tmp_path / "bad.ts")
    with pytest.raises(ValueError) as through:
        CALLS[name](str, tmp_path / "bad.ts", tmp_path / "bad.ts")
    assert str(through.value) == str(direct.value)


@pytest.mark.parametrize("value", [None, 7, 2.5, {"a": 1}, object()],
                         ids=["None", "int", "float", "dict", "object"])
def test_anything_else_is_a_type_error_that_says_what_is_taken(value, camera):
    accepted = r"a VQFile, the name of a training set or codebook file \(str or os.PathLike\) " \
               r"or a 2-dimensional array of whole numbers, not " + type(value).__name__
    for call, what in [(lambda: tarven.mean_error(value, camera), "training"),
                       (lambda: tarven.mean_error(camera, value), "codebook"),
                       (lambda: tarven.nearest(camera, value), "codebook"),
                       (lambda: tarven.refine(value, camera), "training"),
                       (lambda: tarven.random_errors(value, 16, 1), "training"),
                       (lambda: tarven.best(value, 16, 1), "training"),
                       (lambda: tarven.random_codebook(value, 16), "training")]:
        with pytest.raises(TypeError, match=f"^{what} must be {accepted}$"):
            call()


SMALL = np.arange(40).reshape(10, 4)


@pytest.mark.parametrize("call", [
    lambda v, f: tarven.mean_error(v, SMALL[:2], freq=f),
    lambda v, f: tarven.refine(v, SMALL[:2], freq=f),
    lambda v, f: tarven.random_errors(v, 2, 1, seed=1, freq=f),
    lambda v, f: tarven.random_codebook(v, 2, seed=1, freq=f),
    lambda v, f: tarven.best(v, 2, 1, seed=1, freq=f),
], ids=["mean_error", "refine", "random_errors", "random_codebook", "best"])
def test_a_negative_frequency_is_refused_naming_its_row(tmp_path, call):
    vectors = np.arange(20).reshape(5, 4)
    freq = np.array([3, 2, 2, -7, 8])  # a total of 8: the error alone would not show it
    message = r"^training freq holds a negative frequency \(-7\) in row 3$"
    with pytest.raises(ValueError, match=message):
        call(vectors, freq)
    # A file may hold one; it is refused where it comes in all the same.
    tarven.write(tmp_path / "negative.ts", vectors, freq=freq)
    with pytest.raises(ValueError, match=message):
        call(tarven.read(tmp_path / "negative.ts"), None)


HUGE = np.broadcast_to(np.zeros((1, 4), dtype=np.int64), (2 ** 31, 4))
HUGE32 = np.broadcast_to(np.zeros((1, 4), dtype=np.int32), (2 ** 31, 4))


@pytest.mark.parametrize("call, message", [
    (lambda: tarven.mean_error(HUGE, SMALL), "^training holds more vectors than 32 bits count$"),
    (lambda: tarven.mean_error(HUGE32, SMALL), "more vectors"),
    (lambda: tarven.mean_error(SMALL, HUGE), "^codebook holds more vectors than 32 bits count$"),
    (lambda: tarven.mean_error(HUGE[:-1], SMALL[:, :3]),
     "^codebook vectors have 3 elements, training vectors 4$"),
    (lambda: tarven.mean_error(HUGE[:-1], SMALL, freq=HUGE[:-2, 0]),
     "^training freq has 2147483646 entries for 2147483647 vectors$"),
    (lambda: tarven.mean_error(SMALL, SMALL, freq=HUGE[:, 0]),
     "^training freq holds more entries than 32 bits count$"),
    (lambda: tarven.nearest(HUGE, SMALL), "more vectors"),
    (lambda: tarven.nearest(HUGE[:-1], SMALL[:, :3]), "codebook vectors have 3 elements"),
    (lambda: tarven.refine(HUGE, SMALL), "more vectors"),
    (lambda: tarven.refine(HUGE[:-1], SMALL[:, :3]), "codebook vectors have 3 elements"),
    (lambda: tarven.random_errors(HUGE, 16, 1), "more vectors"),
    (lambda: tarven.best(HUGE, 16, 1), "more vectors"),
    (lambda: tarven.random_codebook(HUGE, 16), "more vectors"),
    (lambda: tarven.write("never.ts", HUGE), "more vectors"),
    (lambda: tarven.mean_error(np.broadcast_to(SMALL[:1, :1], (2, 2 ** 31)), SMALL),
     "^training has more elements per vector than 32 bits count$"),
], ids=["mean_error", "mean_error int32", "codebook", "codebook shape", "freq length",
        "freq", "nearest", "nearest shape", "refine", "refine shape", "random_errors", "best",
        "random_codebook", "write", "elements per vector"])
def test_arrays_too_large_are_refused_before_anything_is_copied(call, message):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=message):
            call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
