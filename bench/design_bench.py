#!/usr/bin/python3
"""Designing a codebook, timed on one core beside scikit-learn and faiss:
random best, best then refine, kmeanspp then refine, and swap from that,
against KMeans with its k-means++ start (one run, median of the seeds, and
the best of 10 runs) and faiss's Kmeans; error and wall time on the shipped
training sets, S = 256.

    /usr/bin/python3 bench/design_bench.py [BIN_DIR] [--quick]

BIN_DIR holds vqtool (default build/release/bin). Needs numpy and
scikit-learn (Debian: python3-sklearn), faiss where installed
(python3-faiss)."""
import glob
import os
import sys

# One thread for every numeric library, before numpy is loaded; the
# peers' BLAS picks its own kernels.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "TARVEN_THREADS"):
    os.environ[variable] = "1"
for variable in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
    os.environ.pop(variable, None)

import statistics
import subprocess
import tempfile
import time

import numpy as np
from sklearn.cluster import KMeans

try:
    import faiss
except ImportError:
    faiss = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for a in sys.argv[1:] if a != "--quick"]
QUICK = "--quick" in sys.argv
BIN = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "release", "bin"))
VQTOOL = os.path.join(BIN, "vqtool")
SIZE = 256
SEEDS = [1, 2, 3] if QUICK else [1, 2, 3, 4, 5]


def run(*command, seed=None):
    env = dict(os.environ)
    if seed is not None:
        env["TARVEN_SEED"] = str(seed)
    start = time.perf_counter()
    out = subprocess.run([VQTOOL, *map(str, command)], check=True, capture_output=True,
                         text=True, env=env).stdout
    return out, time.perf_counter() - start


def last_error(out):
    """The "Error = " line's error, else the last "k error" line's."""
    lines = out.splitlines()
    for line in lines:
        if line.startswith("Error = "):
            return float(line[8:])
    return float(lines[-1].split()[1])


def vectors(path):
    out, _ = run("csv", path)
    table = np.loadtxt(out.splitlines()[1:], delimiter=",", ndmin=2)
    return table[:, :-1], table[:, -1]


def mean_error(x, w, centres):
    """The frequency-weighted mean squared distance per element to the
    nearest centre, in float64."""
    best = np.full(len(x), np.inf)
    for k in range(0, len(centres), 64):
        c = centres[k:k + 64]
        d = (x * x).sum(1)[:, None] - 2 * x @ c.T + (c * c).sum(1)[None, :]
        best = np.minimum(best, d.min(1))
    return float((np.maximum(best, 0) * w).sum() / (x.shape[1] * w.sum()))


def ours(path, work, seed):
    """vqtool's four ways: (error, seconds) each, the times added up."""
    best, t_best = run("best", "-O", path, SIZE, 1000, f"{work}/best.cb", seed=seed)
    refined, t_refine = run("refine", "-O", "--quiet", path, f"{work}/best.cb",
                            f"{work}/best-refined.cb")
    start, t_start = run("kmeanspp", "-O", path, SIZE, f"{work}/k.cb", seed=seed)
    krefined, t_krefine = run("refine", "-O", "--quiet", path, f"{work}/k.cb", f"{work}/kr.cb")
    swapped, t_swap = run("swap", "-O", path, f"{work}/kr.cb", f"{work}/s.cb", seed=seed)
    # The long swap below starts from this seed's start too.
    os.replace(f"{work}/kr.cb", f"{work}/kr{seed}.cb")
    return {
        "best of 1000": (last_error(best), t_best),
        "best, refine": (last_error(refined), t_best + t_refine),
        "kmeanspp, refine": (last_error(krefined), t_start + t_krefine),
        "kmeanspp, refine, swap": (last_error(swapped), t_start + t_krefine + t_swap),
    }


def sklearn_runs(x, w, seed, n_init):
    start = time.perf_counter()
    km = KMeans(SIZE, init="k-means++", n_init=n_init, random_state=seed).fit(x, sample_weight=w)
    return km.inertia_ / (x.shape[1] * w.sum()), time.perf_counter() - start


def faiss_run(x, w, seed):
    faiss.omp_set_num_threads(1)
    start = time.perf_counter()
    km = faiss.Kmeans(x.shape[1], SIZE, niter=300, nredo=1, seed=seed, verbose=False)
    km.train(np.ascontiguousarray(x, dtype=np.float32), weights=w.astype(np.float32))
    seconds = time.perf_counter() - start
    return mean_error(x, w, km.centroids.astype(np.float64)), seconds


def span(values, digits):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if f"{low:.{digits}f}" == f"{high:.{digits}f}" else \
        f"{low:.{digits}f}–{high:.{digits}f}"


def main():
    work = tempfile.mkdtemp()
    print("| set | method | error (median of seeds) | seconds |")
    print("|---|---|---:|---:|")
    for path in sorted(glob.glob(os.path.join(ROOT, "data", "*.ts"))):
        name = os.path.basename(path)
        x, w = vectors(path)
        rows = {}
        for seed in SEEDS:
            for method, value in ours(path, work, seed).items():
                rows.setdefault(method, []).append(value)
            rows.setdefault("KMeans, n_init=1", []).append(sklearn_runs(x, w, seed, 1))
            if faiss is not None:
                rows.setdefault("faiss Kmeans", []).append(faiss_run(x, w, seed))
        for seed in SEEDS[:1 if QUICK else 3]:
            rows.setdefault("KMeans, n_init=10", []).append(sklearn_runs(x, w, seed, 10))
        ten = statistics.median(t for _, t in rows["KMeans, n_init=10"])
        best_ten = statistics.median(e for e, _ in rows["KMeans, n_init=10"])
        for seed in SEEDS[:1 if QUICK else 3]:
            out, seconds = run("swap", "-O", f"--seconds={2 * ten:.2f}", path, f"{work}/kr{seed}.cb",
                               f"{work}/s2.cb", seed=seed)
            rows.setdefault("swap for twice the 10 runs' time", []).append(
                (last_error(out), seconds))
        for method, values in rows.items():
            errors = [e for e, _ in values]
            times = [t for _, t in values]
            print(f"| {name} | {method} | {statistics.median(errors):.3f} "
                  f"({span(errors, 3)}) | {statistics.median(times):.3f} |", flush=True)
        print(f"| {name} | (best of 10 KMeans runs, median) | {best_ten:.3f} | {ten:.3f} |",
              flush=True)


if __name__ == "__main__":
    main()
