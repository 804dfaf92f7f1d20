"""cmake --install puts a package that the prefix's Python imports with the
README's PYTHONPATH line, and that works outside the build tree."""

import os
import pathlib
import subprocess
import sys

import pytest


def test_the_installed_package_imports_and_reads(tmp_path):
    build = os.environ.get("TARVEN_BUILD_DIR")
    if build is None:
        pytest.skip("TARVEN_BUILD_DIR is not set")
    subprocess.run(["cmake", "--install", build, "--prefix", tmp_path / "prefix"],
                   check=True, capture_output=True)
    site = tmp_path / "prefix" / os.environ["TARVEN_PYTHON_INSTALL_DIR"]
    data = pathlib.Path(os.environ["TARVEN_DATA"]) / "camera.ts"
    environment = dict(os.environ, PYTHONPATH=str(site))
    done = subprocess.run(
        [sys.executable, "-c", "import tarven, sys; "
         "print(tarven.__file__); print(len(tarven.read(sys.argv[1])))", data],
        check=True, capture_output=True, text=True, cwd=tmp_path, env=environment)
    location, count = done.stdout.split()
    assert pathlib.Path(location).is_relative_to(site) and count == "16359"
