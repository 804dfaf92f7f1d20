"""tarven.study: the errors per seed, equal to the serial random_errors calls,
here and on executors (a process pool, a Dask LocalCluster on loopback), and
the seed named in a failing task's exception."""

import concurrent.futures
import faulthandler
import multiprocessing
import sys

import numpy as np
import pytest

import tarven
from conftest import DATA

SEEDS = [5, 1, 2027, 5, 77]


@pytest.fixture(autouse=True)
def bounded():
    # A hung pool or cluster ends the test run instead of the CI's time.
    # To the process's own standard error: pytest may hold sys.stderr.
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def expected():
    training = tarven.read(DATA / "camera2x2.ts")
    rows = np.stack([tarven.random_errors(training, 16, 30, seed=seed, duplicates=True)
                     for seed in SEEDS])
    tarven.clear_cache()
    return rows


def test_serial_is_random_errors_per_seed(expected):
    rows = tarven.study(DATA / "camera2x2.ts", 16, 30, SEEDS, duplicates=True)
    assert rows.dtype == np.float64 and rows.shape == (len(SEEDS), 30)
    assert np.array_equal(rows, expected)
    assert tarven.study(str(DATA / "camera2x2.ts"), 16, 30, []).shape == (0, 30)


def test_process_pool_gives_the_serial_errors(expected):
    # Spawned workers import tarven themselves, as a Dask worker does.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        rows = tarven.study(DATA / "camera2x2.ts", 16, 30, SEEDS, executor=pool,
                            duplicates=True)
        assert np.array_equal(rows, expected)
        # Also with more threads per task than one.
        rows = tarven.study(DATA / "camera2x2.ts", 16, 30, SEEDS[:2], executor=pool,
                            duplicates=True, threads=3)
        assert np.array_equal(rows, expected[:2])


def test_failing_task_names_its_seed(tmp_path):
    # A training set that is no file of the tool's fails in every task; the
    # first seed in order is the one reported.
    bad = tmp_path / "bad.ts"
    bad.write_bytes(b"not a training set\n")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for executor in (None, pool):
            with pytest.raises(ValueError, match=r"^seed 9: ") as raised:
                tarven.study(bad, 16, 10, [9, 4], executor=executor)
            assert raised.value.seed == 9
        missing = tmp_path / "missing.ts"
        with pytest.raises(FileNotFoundError, match=r"^seed 3: "):
            tarven.study(missing, 16, 10, [3], executor=pool)


@pytest.mark.parametrize("call, error, text", [
    (lambda: tarven.study(np.zeros((4, 4)), 2, 1, [1]), TypeError, "path of a training-set"),
    (lambda: tarven.study("", 2, 1, [1]), TypeError, "path of a training-set"),
    (lambda: tarven.study(DATA / "camera.ts", 2, 1, [1, 0]), ValueError, "seed"),
    (lambda: tarven.study(DATA / "camera.ts", 2, 1, [None]), ValueError, "seed"),
    (lambda: tarven.study(DATA / "camera.ts", 0, 1, [1]), ValueError, "size"),
    (lambda: tarven.study(DATA / "camera.ts", 2, -1, [1]), ValueError, "count"),
    (lambda: tarven.study(DATA / "camera.ts", 2, 1, [1], freq=[1]), TypeError, "freq"),
    (lambda: tarven.study(DATA / "camera.ts", 2, 1, [1], threads=0), ValueError, "threads"),
])
def test_refusals_before_any_task(call, error, text):
    with pytest.raises(error, match=text):
        call()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado under distributed
def test_dask_local_cluster_gives_the_serial_errors(expected):
    distributed = pytest.importorskip("distributed",
                                      reason="python3-distributed is not installed")
    import logging
    # Every server on loopback: the HTTP endpoints listen also with the
    # dashboard off, on every address unless they are given one.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0",
                                  scheduler_kwargs={"dashboard": False},
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        workers = client.scheduler_info()["workers"]
        assert len(workers) == 2
        assert all(address.startswith("tcp://127.0.0.1:") for address in workers)
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        rows = tarven.study(DATA / "camera2x2.ts", 16, 30, SEEDS, executor=client,
                            duplicates=True)
        assert np.array_equal(rows, expected)
        with pytest.raises(FileNotFoundError, match=r"^seed 5: "):
            tarven.study(DATA / "missing.ts", 16, 30, SEEDS, executor=client)
