"""Random codebooks: the same numbers and codebooks as the tool under the same
seed, the tool's refusals, the argument checks, and calls from several
threads."""

import threading

import numpy as np
import pytest

import tarven
from conftest import DATA, run_tool


@pytest.mark.parametrize("name, size, count, seed, duplicates, whole_space", [
    ("camera.ts", 256, 40, 7, False, False),
    ("camera.ts", 16, 30, 2147483647, True, False),
    ("grass.ts", 1024, 5, 1, False, False),
    ("camera2x2.ts", 64, 30, 99, False, True),
    ("camera2x2.ts", 3, 30, 5, True, True),
])
def test_random_errors_are_the_tools_lines(name, size, count, seed, duplicates, whole_space):
    options = [f"-N{count}", f"-S{size}", "-Q0"] + ["-D"] * duplicates + ["-W"] * whole_space
    status, out, _ = run_tool(*options, DATA / name, seed=seed)
    assert status == 0
    errors = tarven.random_errors(tarven.read(DATA / name), size, count, seed=seed,
                                  duplicates=duplicates, whole_space=whole_space)
    assert errors.dtype == np.float64
    assert ["%f" % e for e in errors] == out.split()


@pytest.mark.parametrize("options, whole_space", [([], False), (["-W", "-D"], True)])
def test_random_codebook_is_the_one_the_tool_writes(tmp_path, camera, options, whole_space):
    status, out, _ = run_tool("-C", "-S100", "-Q0", *options, DATA / "camera.ts",
                              tmp_path / "book", seed=12345)
    assert status == 0
    written = tarven.read(tmp_path / "book.cb")
    drawn = tarven.random_codebook(camera, 100, seed=12345, duplicates=whole_space,
                                   whole_space=whole_space)
    assert drawn.kind == "codebook" and drawn.block == (4, 4)
    assert np.array_equal(drawn.vectors, written.vectors)
    assert np.array_equal(drawn.freq, written.freq)
    assert out == "Error = %f\n" % tarven.mean_error(camera, drawn)


def test_arrays_draw_as_the_file_they_came_from(camera):
    from_file = tarven.random_errors(camera, 64, 5, seed=3)
    from_arrays = tarven.random_errors(camera.vectors, 64, 5, seed=3, freq=camera.freq)
    assert np.array_equal(from_file, from_arrays)


def test_the_tools_refusals_carry_its_text(tmp_path):
    tarven.write(tmp_path / "small.ts", [[1, 2], [3, 4], [1, 2]], freq=[1, 1, 0])
    status, _, err = run_tool("-N1", "-S3", tmp_path / "small.ts", seed=1)
    assert status == 255
    with pytest.raises(ValueError) as refusal:
        tarven.random_errors(tarven.read(tmp_path / "small.ts"), 3, 1, seed=1)
    assert str(refusal.value) == err.strip()
    with pytest.raises(ValueError, match="negative frequency"):
        tarven.random_codebook([[1], [2]], 1, freq=[1, -1])
    with pytest.raises(ValueError, match="the whole vector space is empty"):
        tarven.random_errors([[-1]], 1, 1, whole_space=True)


@pytest.mark.parametrize("arguments, message", [
    (dict(size=0), "size must be a whole number from 1 to 30000"),
    (dict(size=30001), "size"), (dict(size=2.0), "size"),
    (dict(count=-1), "count"), (dict(seed=0), "seed"), (dict(seed=2 ** 31), "seed"),
    (dict(threads=0), "threads"), (dict(threads=1025), "threads"),
    (dict(threads=True), "threads"), (dict(threads=1.5), "threads"),
])
def test_bad_arguments_are_refused(camera, arguments, message):
    call = dict(size=16, count=2, seed=1) | arguments
    with pytest.raises(ValueError, match=message):
        tarven.random_errors(camera, **call)


@pytest.mark.parametrize("threads", [None, 2, 3, 8])
def test_threads_change_nothing(camera, threads):
    one = tarven.random_errors(camera, 32, 40, seed=8, threads=1)
    assert np.array_equal(tarven.random_errors(camera, 32, 40, seed=8, threads=threads), one)
    book, errors = tarven.best(camera, 32, 40, seed=8, threads=threads)
    single_book, single_errors = tarven.best(camera, 32, 40, seed=8, threads=1)
    assert np.array_equal(errors, one) and np.array_equal(single_errors, one)
    assert np.array_equal(book.vectors, single_book.vectors)
    assert tarven.mean_error(camera, book) == one.min()


def test_no_count_gives_no_errors(camera):
    assert tarven.random_errors(camera, 8, 0, seed=1).shape == (0,)


def test_threads_calling_at_once_each_get_their_own_run(camera):
    expected = tarven.random_errors(camera, 64, 50, seed=21)
    results = [None] * 4

    def draw(k):
        results[k] = tarven.random_errors(camera, 64, 50, seed=21)

    workers = [threading.Thread(target=draw, args=(k,)) for k in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(np.array_equal(result, expected) for result in results)
