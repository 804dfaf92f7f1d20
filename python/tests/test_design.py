"""kmeanspp and swap against `vqtool kmeanspp` and `vqtool swap` on the same
files and seeds, their refusals, and Ctrl-C in a long swap keeping the best
codebook so far."""

import _thread
import threading

import numpy as np
import pytest

import tarven
from conftest import DATA, run_tool


def vqtool(*arguments, seed=None):
    return run_tool(*arguments, seed=seed, program="TARVEN_VQTOOL")


@pytest.fixture(scope="module")
def camera():
    return tarven.read(DATA / "camera.ts")


@pytest.mark.parametrize("plain", [False, True])
def test_kmeanspp_is_vqtool_kmeanspp(tmp_path, camera, plain):
    options = ["--plain"] if plain else []
    status, out, err = vqtool("kmeanspp", *options, DATA / "camera.ts", 64, tmp_path / "k.cb",
                              seed=8)
    assert status == 0, err
    for threads in (1, 3):
        start, error = tarven.kmeanspp(camera, 64, seed=8, plain=plain, threads=threads)
        assert out == "Error = %f\n" % error
        written = tarven.read(tmp_path / "k.cb")
        assert np.array_equal(start.vectors, written.vectors)
        assert error == tarven.mean_error(camera, start)


def test_swap_is_vqtool_swap(tmp_path, camera):
    start, _ = tarven.kmeanspp(camera, 32, seed=3)
    tarven.write(tmp_path / "start.cb", start.vectors, block=(4, 4), max_value=255,
                 kind="codebook")
    status, out, err = vqtool("swap", "--trials=150", DATA / "camera.ts", tmp_path / "start.cb",
                              tmp_path / "s.cb", seed=6)
    assert status == 0, err
    for threads in (1, 3):
        result = tarven.swap(camera, start, trials=150, seed=6, threads=threads)
        lines = "".join("%d %f\n" % (t, e) for t, e in zip(result.gain_trials, result.gain_errors))
        assert out == lines + "Error = %f\n" % result.error
        assert result.trials == 150
        assert np.array_equal(result.codebook.vectors, tarven.read(tmp_path / "s.cb").vectors)
        assert result.error == tarven.mean_error(camera, result.codebook)
        assert np.all(np.diff(result.gain_errors) < 0)


@pytest.mark.parametrize("call, message", [
    (lambda: tarven.kmeanspp([[1], [2]], 3), "2 different vectors of frequency above 0"),
    (lambda: tarven.kmeanspp([[1], [2]], 1, freq=[1, -1]), "negative frequency"),
    (lambda: tarven.kmeanspp([[1], [2]], 0), "size"),
    (lambda: tarven.swap([[1], [2]], [[1]], trials=0), "trials"),
    (lambda: tarven.swap([[1], [2]], [[1]], seconds=0), "seconds"),
    (lambda: tarven.swap([[1], [2]], [[1, 2]]), "elements"),
])
def test_design_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_ctrl_c_keeps_the_best_swap_so_far(camera):
    start, _ = tarven.kmeanspp(camera, 64, seed=2)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            tarven.swap(camera, start, seconds=60, seed=4)
    finally:
        timer.cancel()
    result = caught.value.result
    assert 0 < result.trials
    assert result.error == tarven.mean_error(camera, result.codebook)
    assert result.error <= tarven.mean_error(camera, start)
