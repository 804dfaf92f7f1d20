"""The README's example runs as it is printed there: from the repository's
top folder, with the plot left out when matplotlib is missing."""

import os
import re

import numpy as np
import pytest

import tarven
from conftest import SOURCE

pytest.importorskip("sklearn")


def readme_example():
    readme = (SOURCE / "README.md").read_text()
    section = readme[readme.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    start = section.index("\n    import numpy as np\n")
    block = re.match(r"((?:\n(?:    .*)?)+)", section[start:]).group(1)
    return "\n".join(line[4:] for line in block.splitlines())


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    code = readme_example().replace('"data/camera.pgm"', repr(str(SOURCE / "data/camera.pgm")))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    names = {}
    exec(compile(code, "README.md", "exec"), names)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "16384 blocks, 16359 distinct"
    errors, training, steps = names["errors"], names["training"], names["steps"]
    assert errors.shape == (1000,)
    assert np.array_equal(errors, tarven.random_errors(training, 256, 1000, seed=1))
    assert steps[-1] == tarven.mean_error(training, names["refined"]) < errors.min()
    assert tarven.mean_error(training, names["centres"]) < errors.min()
    try:
        import matplotlib  # noqa: F401
        assert (tmp_path / "errors.png").stat().st_size > 0
    except ImportError:
        assert not (tmp_path / "errors.png").exists()
