"""best and refine against `vqtool best` and `vqtool refine` on the same
files and seeds, their refusals, and Ctrl-C in every long call."""

import _thread
import threading

import numpy as np
import pytest

import tarven
from conftest import DATA, run_tool


def vqtool(*arguments, seed=None):
    return run_tool(*arguments, seed=seed, program="TARVEN_VQTOOL")


@pytest.mark.parametrize("name, size, count, seed, options", [
    ("camera.ts", 256, 60, 4, []), ("camera2x2.ts", 32, 40, 11, ["-D", "-W"])])
def test_best_is_vqtool_best(tmp_path, name, size, count, seed, options):
    status, out, err = vqtool("best", *options, DATA / name, size, count, tmp_path / "best.cb",
                              seed=seed)
    assert status == 0, err
    training = tarven.read(DATA / name)
    codebook, errors = tarven.best(training, size, count, seed=seed, duplicates="-D" in options,
                                   whole_space="-W" in options)
    assert out == "Error = %f\nNumber = %d\n" % (errors.min(), errors.argmin() + 1)
    written = tarven.read(tmp_path / "best.cb")
    assert np.array_equal(codebook.vectors, written.vectors)
    assert np.array_equal(codebook.freq, written.freq)
    assert np.array_equal(errors, tarven.random_errors(training, size, count, seed=seed,
                                                       duplicates="-D" in options,
                                                       whole_space="-W" in options))


@pytest.fixture(scope="module")
def start(tmp_path_factory):
    """A poor start for refine: a random codebook of camera.ts as a file."""
    camera = tarven.read(DATA / "camera.ts")
    codebook = tarven.random_codebook(camera, 64, seed=5)
    path = tmp_path_factory.mktemp("refine") / "start.cb"
    tarven.write(path, codebook)
    return camera, codebook, path


@pytest.mark.parametrize("iterations", [None, 1, 7])
def test_refine_is_vqtool_refine(tmp_path, start, iterations):
    camera, codebook, path = start
    limit = [] if iterations is None else [f"--iterations={iterations}"]
    status, out, err = vqtool("refine", *limit, DATA / "camera.ts", path, tmp_path / "out.cb")
    assert status == 0, err
    refined, errors = tarven.refine(camera, codebook, iterations=iterations)
    assert ["%d %f" % (k + 1, e) for k, e in enumerate(errors)] == out.splitlines()
    written = tarven.read(tmp_path / "out.cb")
    assert refined.vectors.dtype == written.vectors.dtype
    assert np.array_equal(refined.vectors, written.vectors)
    assert np.array_equal(refined.freq, written.freq)
    assert errors[-1] == tarven.mean_error(camera, refined)


def test_a_refined_codebook_is_a_fixed_point(start):
    camera, codebook, _ = start
    refined, errors = tarven.refine(camera, codebook)
    again, errors_again = tarven.refine(camera, refined)
    assert errors_again.tolist() == [errors[-1]]
    assert np.array_equal(again.vectors, refined.vectors)


@pytest.mark.parametrize("call, message", [
    (lambda: tarven.refine([[1], [2]], [[1]], freq=[1, -1]), "negative frequency"),
    (lambda: tarven.refine([[1], [2]], [[1]], iterations=0), "iterations"),
    (lambda: tarven.refine([[1], [2]], [[1, 2]]), "elements"),
    (lambda: tarven.best([[1], [2]], 3, 5), "Cannot draw 3 different codevectors"),
    (lambda: tarven.best([[1], [2]], 1, 0), "count"),
])
def test_research_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("call", [
    lambda t: tarven.random_errors(t, 256, 10 ** 6, seed=1),
    lambda t: tarven.best(t, 256, 10 ** 6, seed=1),
    lambda t: tarven.refine(np.tile(t.vectors, (80, 1)), tarven.random_codebook(t, 2048, seed=2),
                            iterations=10 ** 6),
], ids=["random_errors", "best", "refine"])
def test_ctrl_c_interrupts_a_long_call(camera, call):
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(camera)
    finally:
        timer.cancel()
    assert tarven.random_errors(camera, 16, 2, seed=1).size == 2
