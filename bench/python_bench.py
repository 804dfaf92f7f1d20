#!/usr/bin/env python3
"""The Python module against the command line and against scikit-learn, run
by hand (single-threaded, the better of repeated runs):

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py [build/bench/bin/tarven]

1. random_errors (read included) against the whole `tarven -N1000 -S256` run
   on the shipped photograph set, same seed, same numbers; best and refine
   (files read and written) against `vqtool best` and `vqtool refine`;
2. mean_error on numpy arrays against scikit-learn's exact route
   (pairwise_distances_argmin_min in float64), first call (the training set
   prepared) and later calls (other codebooks, the preparation kept);
3. nearest against the same route;
4. two threads against one: mean_error (on one prepared training set, and
   on two), nearest and refine, one call on each of two threads of a
   ThreadPoolExecutor against one such call alone.
"""

import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "TARVEN_THREADS"):
    os.environ[variable] = "1"

import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

import tarven

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "data"
REPEATS = 7


def best_of(call, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def side_by_side(first, second, repeats=REPEATS):
    """The better of repeated runs of each, taken in turns: the machine's
    speed drifts (it is shared), and runs of one after all of the other
    would measure the drift."""
    a = b = float("inf")
    for _ in range(repeats):
        a = min(a, best_of(first, 1))
        b = min(b, best_of(second, 1))
    return a, b


def machine():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def tool_against_module(binary, name, size=256, count=1000, seed=1):
    path = DATA / name
    environment = dict(os.environ, TARVEN_SEED=str(seed))
    command = [binary, f"-N{count}", f"-S{size}", "-Q0", str(path)]
    lines = subprocess.run(command, capture_output=True, env=environment, check=True).stdout.split()
    errors = tarven.random_errors(tarven.read(path), size, count, seed=seed)
    assert [b"%f" % e for e in errors] == lines, "the module's numbers differ from the tool's"
    tool, module = side_by_side(
        lambda: subprocess.run(command, capture_output=True, env=environment, check=True),
        lambda: tarven.random_errors(tarven.read(path), size, count, seed=seed))
    print(f"{name}, S = {size}, {count} codebooks: tool {tool * 1e3:.0f} ms, "
          f"module {module * 1e3:.0f} ms ({(module / tool - 1) * 100:+.1f} %)")


def research_against_vqtool(binary, name, size=256, count=1000, iterations=10, seed=1):
    """best and refine against `vqtool best` and `vqtool refine`, files read
    and written by both."""
    import tempfile
    path = DATA / name
    environment = dict(os.environ, TARVEN_SEED=str(seed))
    with tempfile.TemporaryDirectory() as folder:
        start = pathlib.Path(folder) / "start.cb"
        best_command = [binary, "best", "-O", str(path), str(size), str(count), str(start)]
        refine_command = [binary, "refine", "-O", f"--iterations={iterations}", str(path),
                          str(start), str(pathlib.Path(folder) / "out.cb")]

        def module_best():
            codebook, _ = tarven.best(tarven.read(path), size, count, seed=seed)
            tarven.write(start, codebook, overwrite=True)

        def module_refine():
            codebook, _ = tarven.refine(tarven.read(path), tarven.read(start),
                                        iterations=iterations)
            tarven.write(pathlib.Path(folder) / "out.cb", codebook, overwrite=True)

        tool_best, best = side_by_side(
            lambda: subprocess.run(best_command, capture_output=True, env=environment,
                                   check=True), module_best)
        tool_refine, refine = side_by_side(
            lambda: subprocess.run(refine_command, capture_output=True, check=True),
            module_refine)
    print(f"{name}, S = {size}: vqtool best ({count}) {tool_best * 1e3:.0f} ms, module "
          f"{best * 1e3:.0f} ms ({(best / tool_best - 1) * 100:+.1f} %); vqtool refine "
          f"({iterations} iterations) {tool_refine * 1e3:.0f} ms, module {refine * 1e3:.0f} ms "
          f"({(refine / tool_refine - 1) * 100:+.1f} %)")


def evaluation_against_sklearn(name, size=256):
    from sklearn.metrics import pairwise_distances_argmin_min
    training = tarven.read(DATA / name)
    vectors, freq = training.vectors.astype(np.int64), training.freq
    codebooks = [tarven.random_codebook(training, size, seed=s).vectors.astype(np.int64)
                 for s in range(1, REPEATS + 2)]

    def sklearn_error(codebook):
        _, distance = pairwise_distances_argmin_min(vectors.astype(np.float64),
                                                    codebook.astype(np.float64),
                                                    metric="sqeuclidean")
        return float(np.dot(distance, freq)) / (vectors.shape[1] * freq.sum())

    def first_call():
        tarven.clear_cache()
        tarven.mean_error(vectors, codebooks[0], freq=freq)

    reference, cold = side_by_side(lambda: sklearn_error(codebooks[0]), first_call)
    tarven.mean_error(vectors, codebooks[0], freq=freq)
    turn = iter(range(10 ** 9))
    warm = best_of(lambda: tarven.mean_error(vectors, codebooks[1 + next(turn) % REPEATS],
                                             freq=freq))
    plain = best_of(lambda: tarven.nearest(vectors, codebooks[0]), 3)
    print(f"{name}, S = {size}: scikit-learn {reference * 1e3:.1f} ms; mean_error first call "
          f"{cold * 1e3:.2f} ms ({reference / cold:.0f}x), later calls {warm * 1e3:.2f} ms "
          f"({reference / warm:.0f}x); nearest {plain * 1e3:.1f} ms ({reference / plain:.1f}x)")


def threads_against_one(name, copies=8, size=1024):
    """The time of one call on each of two pool threads over that of one
    call alone on a pool thread, for calls that share no state: the ratio
    is 1 where they run at the same time, 2 where one waits for the other."""
    from concurrent.futures import ThreadPoolExecutor
    training = tarven.read(DATA / name)
    vectors = np.tile(training.vectors.astype(np.int64), (copies, 1))
    freq = np.tile(training.freq, copies)
    sets = (vectors, vectors[::-1].copy())
    generator = np.random.default_rng(1)
    books = [vectors[generator.choice(len(vectors), size, replace=False)] for _ in range(2)]

    def fresh_error(k):
        tarven.mean_error(sets[k], books[k], freq=freq)

    calls = {
        # Other codebooks on the training set kept prepared.
        "mean_error, prepared set": lambda k: tarven.mean_error(vectors, books[k], freq=freq),
        # Each call takes in and prepares a set of its own.
        "mean_error, new sets": fresh_error,
        "nearest": lambda k: tarven.nearest(vectors, books[k]),
        "refine (3 iterations, S = 256)":
            lambda k: tarven.refine(vectors, books[k][:256], iterations=3, freq=freq),
    }
    print(f"{name} x {copies} ({len(vectors)} vectors), S = {size}: one call on each of two "
          f"threads against one call on one thread")
    with ThreadPoolExecutor(2) as pool:
        for label, call in calls.items():
            fresh = call is fresh_error

            def alone():
                if fresh:
                    tarven.clear_cache()
                pool.submit(call, 0).result()

            def together():
                if fresh:
                    tarven.clear_cache()
                list(pool.map(call, (0, 1)))

            together()
            one, two = side_by_side(alone, together)
            print(f"  {label}: one {one * 1e3:.1f} ms, two {two * 1e3:.1f} ms "
                  f"({two / one:.2f} x)")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/bench/bin/tarven")
    print(f"{machine()}, {os.cpu_count()} CPUs, Python {platform.python_version()}, "
          f"numpy {np.__version__}")
    for name in ("camera.ts", "grass.ts"):
        tool_against_module(binary, name)
    threads_against_one("camera.ts")
    vqtool = str(pathlib.Path(binary).with_name("vqtool"))
    if os.path.exists(vqtool):
        research_against_vqtool(vqtool, "camera.ts")
    try:
        import sklearn
        print(f"scikit-learn {sklearn.__version__}")
        for name in ("camera.ts", "camera2x2.ts", "grass.ts"):
            evaluation_against_sklearn(name)
    except ImportError:
        print("scikit-learn is not installed: its comparison is left out")


if __name__ == "__main__":
    main()
