"""Calls from several threads at once: the evaluations run beside each other
and beside the calls that draw, read and write, each with the result one
thread gives, and a failing call leaves the others and their texts alone."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tarven
from conftest import DATA

OVERFLOW = ([[-2 ** 31] * 2], [[2 ** 31 - 1] * 2])


def outcome(job):
    """What a call gives: its result, or its exception's class and text."""
    try:
        return job()
    except Exception as error:  # noqa: BLE001 - compared, not handled
        return type(error), str(error)


def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, tarven.VQFile):
        return np.array_equal(a.vectors, b.vectors) and np.array_equal(a.freq, b.freq)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    camera, grass = tarven.read(DATA / "camera.ts"), tarven.read(DATA / "grass.ts")
    wide, narrow = camera.vectors.astype(np.int64), camera.vectors.astype(np.int32)
    rng = np.random.default_rng(7)
    books = [wide[rng.choice(len(wide), size, replace=False)] for size in (8, 64, 256, 64)]
    grass_book = grass.vectors[::97]
    folder = tmp_path_factory.mktemp("threads")
    return [
        # One prepared set, taken by int64 and int32 arrays and the file.
        *[lambda b=b: tarven.mean_error(wide, b, freq=camera.freq) for b in books],
        *[lambda b=b: tarven.mean_error(narrow, b, freq=camera.freq) for b in books[:2]],
        lambda: tarven.mean_error(camera, books[1]),
        # Others, which take the kept set's place.
        lambda: tarven.mean_error(grass, grass_book),
        lambda: tarven.mean_error(wide[::3], books[0]),
        lambda: tarven.nearest(camera, books[2]),
        lambda: tarven.nearest(grass, grass_book),
        lambda: tarven.refine(camera, books[1], iterations=3),
        lambda: tarven.refine(grass, grass_book, iterations=3),
        # The calls that run one after another.
        lambda: tarven.random_errors(camera, 32, 8, seed=3, threads=2),
        lambda: tarven.best(grass, 16, 4, seed=4, threads=2),
        lambda: tarven.random_codebook(camera, 16, seed=5),
        lambda: len(tarven.read(DATA / "camera2x2.ts")),
        lambda: tarven.write(folder / "grass.cb", grass_book, overwrite=True),
        # Failures, each with its own text.
        lambda: tarven.mean_error(*OVERFLOW),
        lambda: tarven.nearest(*OVERFLOW),
        lambda: tarven.refine([[1], [2]], [[1]], freq=[0, 0]),
        lambda: tarven.mean_error(folder / "missing.ts", books[0]),
        lambda: tarven.random_errors([[1, 2]], 3, 1, seed=1),
    ]


@pytest.mark.parametrize("workers", [2, 8])
def test_calls_from_a_pool_give_what_one_thread_gives(jobs, workers):
    tarven.clear_cache()
    expected = [outcome(job) for job in jobs]
    assert all(isinstance(e, tuple) and isinstance(e[0], type) for e in expected[-5:])
    rng = np.random.default_rng(workers)
    for _ in range(2):
        tarven.clear_cache()  # the first calls of each round prepare the set at once
        order = [int(k) for k in rng.permutation(len(jobs))] * 2
        with ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda k: outcome(jobs[k]), order))
        for k, result in zip(order, results):
            assert same(result, expected[k]), (k, result, expected[k])


def test_many_evaluations_on_one_new_set_at_once(camera):
    vectors = camera.vectors.astype(np.int64) + 1  # a set none has prepared
    books = [vectors[k::509][:40] for k in range(16)]
    expected = [tarven.mean_error(vectors, b, freq=camera.freq) for b in books]
    tarven.clear_cache()
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda b: tarven.mean_error(vectors, b, freq=camera.freq),
                                books * 4))
    assert results == expected * 4
