"""Shared fixtures: the shipped data, the real tool, and a check after every
test that every block the modules' counters show as held is one the
evaluation cache keeps, and that nothing is held once it is cleared,
whatever the test made the module raise."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import tarven
from tarven import _tarven

DATA = pathlib.Path(os.environ.get("TARVEN_DATA", pathlib.Path(__file__).parents[2] / "data"))
SOURCE = pathlib.Path(os.environ.get("TARVEN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


@pytest.fixture(autouse=True)
def balanced_memory():
    yield
    allocated, released, live = _tarven.memory_state()
    assert allocated - released == live
    tarven.clear_cache()
    allocated, released, live = _tarven.memory_state()
    assert allocated == released and live == 0


@pytest.fixture(scope="session")
def camera():
    return tarven.read(DATA / "camera.ts")


@pytest.fixture(scope="session")
def grass():
    return tarven.read(DATA / "grass.ts")


def run_tool(*arguments, seed=None, cwd=None, program="TARVEN_BINARY"):
    """The real tarven (or, with program="TARVEN_VQTOOL", vqtool) binary's
    run: (status, stdout, stderr)."""
    binary = os.environ.get(program)
    if binary is None:
        pytest.skip(f"{program} is not set")
    environment = dict(os.environ)
    environment.pop("TARVEN_SEED", None)
    if seed is not None:
        environment["TARVEN_SEED"] = str(seed)
    done = subprocess.run([binary, *map(str, arguments)], capture_output=True, env=environment,
                          cwd=cwd, stdin=subprocess.DEVNULL, timeout=300)
    return done.returncode, done.stdout.decode(errors="replace"), \
        done.stderr.decode(errors="replace")


def brute_force(vectors, codebook):
    """Nearest index (the first of equally near) and exact squared distance of
    every vector, in Python integers where int64 products could overflow."""
    vectors = np.asarray(vectors, dtype=np.int64)
    codebook = np.asarray(codebook, dtype=np.int64)
    index = np.empty(len(vectors), dtype=np.int64)
    distance = np.empty(len(vectors), dtype=object)
    for start in range(0, len(vectors), 512):
        block = vectors[start:start + 512]
        difference = block[:, None, :] - codebook[None, :, :]
        if np.abs(difference).max(initial=0) < 1 << 31:
            squares = (difference * difference).sum(axis=2)
        else:
            squares = np.array([[sum(int(v) ** 2 for v in row) for row in per] for per in difference],
                               dtype=object)
        nearest = np.argmin(squares, axis=1)
        index[start:start + 512] = nearest
        distance[start:start + 512] = squares[np.arange(len(block)), nearest]
    return index, distance
