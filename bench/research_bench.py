#!/usr/bin/python3
"""The research commands of vqtool timed beside the straightforward ways, on
one core, in one run: error against one evaluation in tarven's loop, best
against tarven -N for the same draws, and one refine iteration against one
iteration of scikit-learn's KMeans (Lloyd, single-threaded) from the same
codebook, whose final errors are compared too.

    /usr/bin/python3 bench/research_bench.py [BIN_DIR] [--quick]

BIN_DIR holds tarven and vqtool (default build/release/bin). Needs numpy and
scikit-learn (Debian: python3-sklearn)."""
import os
import sys

# One thread for every numeric library, before numpy is loaded.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "TARVEN_THREADS"):
    os.environ[variable] = "1"

import subprocess
import tempfile
import time

import numpy as np
from sklearn.cluster import KMeans

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for a in sys.argv[1:] if a != "--quick"]
QUICK = "--quick" in sys.argv
BIN = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "release", "bin"))
TARVEN = os.path.join(BIN, "tarven")
VQTOOL = os.path.join(BIN, "vqtool")
SET = os.path.join(ROOT, "data", "camera.ts")
REPEATS = 3 if QUICK else 15


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def best_time(command, repeats=REPEATS):
    """The shortest wall time of repeated runs (the machine is shared)."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run(command)
        times.append(time.perf_counter() - start)
    return min(times)


def vectors(path):
    table = np.loadtxt(run([VQTOOL, "csv", path]).splitlines()[1:], delimiter=",", ndmin=2)
    return table[:, :-1], table[:, -1]


def main():
    work = tempfile.mkdtemp()
    env = dict(os.environ, TARVEN_SEED="1")
    book = os.path.join(work, "start.cb")
    subprocess.run([VQTOOL, "best", SET, "256", "1", book], check=True, env=env,
                   capture_output=True)
    print(f"machine: {os.uname().machine}, {cpu_name()}; one core; best of {REPEATS} runs")
    print(f"training set: {SET}")

    # error: tarven -N1 reads the set, draws and evaluates one codebook.
    error = best_time([VQTOOL, "error", SET, book])
    loop = best_time([TARVEN, "-N1", "-S256", "-Q0", SET])
    print(f"error, S = 256:             vqtool error {error * 1e3:.1f} ms, "
          f"tarven -N1 {loop * 1e3:.1f} ms ({error / loop:.2f}x)")

    # best: the same N draws and evaluations.
    count = "100" if QUICK else "1000"
    out = os.path.join(work, "best.cb")
    best = best_time([VQTOOL, "best", "-O", SET, "256", count, out], max(3, REPEATS // 3))
    draws = best_time([TARVEN, f"-N{count}", "-S256", "-Q0", SET], max(3, REPEATS // 3))
    print(f"best, S = 256, N = {count}:   vqtool best {best * 1e3:.0f} ms, "
          f"tarven -N{count} {draws * 1e3:.0f} ms ({best / draws:.2f}x)")

    # One refine iteration: 11 iterations less 1, over 10.
    refined = os.path.join(work, "refined.cb")
    one = best_time([VQTOOL, "refine", "-O", "--iterations=1", SET, book, refined], 3)
    eleven = best_time([VQTOOL, "refine", "-O", "--iterations=11", SET, book, refined], 3)
    per_iteration = (eleven - one) / 10

    x, freq = vectors(SET)
    start, _ = vectors(book)
    def kmeans_fit(iterations):
        begin = time.perf_counter()
        KMeans(n_clusters=len(start), init=start, n_init=1, algorithm="lloyd",
               max_iter=iterations, tol=0.0).fit(x, sample_weight=freq)
        return time.perf_counter() - begin

    # The same difference for KMeans: its set-up counts in neither.
    times = [(kmeans_fit(11) - kmeans_fit(1)) / 10 for _ in range(3)]
    kmeans_iteration = min(times)
    print(f"refine iteration, S = 256:  vqtool {per_iteration * 1e3:.2f} ms, "
          f"KMeans {kmeans_iteration * 1e3:.2f} ms ({kmeans_iteration / per_iteration:.1f}x faster)")

    # Both run to convergence from the same codebook.
    lines = run([VQTOOL, "refine", "-O", SET, book, refined]).splitlines()
    ours = float(lines[-1].split()[1])
    kmeans = KMeans(n_clusters=len(start), init=start, n_init=1, algorithm="lloyd",
                    max_iter=1000, tol=0.0).fit(x, sample_weight=freq)
    theirs = kmeans.inertia_ / (x.shape[1] * freq.sum())
    print(f"final error: vqtool refine {ours:.4f} after {len(lines)} iterations, "
          f"KMeans {theirs:.4f} after {kmeans.n_iter_} ({(ours / theirs - 1) * 100:+.2f} %)")


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
