"""`vqtool stats` against numpy on the error lines of real runs and of
made-up values: the count, extremes, quartiles and histogram are numpy's to
the last bit, the mean and standard deviation the correctly rounded values
(numpy's own pairwise sums may differ from them in the last digit), and
every line that is no error value is refused with its file and line."""

import contextlib
import decimal
import fractions
import io
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import DATA, SOURCE, run_tool

LABELS = ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]


def vqtool(*arguments, stdin=None):
    binary = os.environ.get("TARVEN_VQTOOL")
    if binary is None:
        pytest.skip("TARVEN_VQTOOL is not set")
    done = subprocess.run([binary, *map(str, arguments)], input=stdin, capture_output=True,
                          timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def correct_summary(values):
    """The mean and the deviation (divided by the count) of the doubles,
    exact, then rounded once to a double."""
    exact = [fractions.Fraction(v) for v in values]
    mean = sum(exact) / len(exact)
    variance = sum((v - mean) ** 2 for v in exact) / len(exact)
    context = decimal.Context(prec=60)
    root = context.sqrt(context.divide(decimal.Decimal(variance.numerator),
                                       decimal.Decimal(variance.denominator)))
    return float(mean), float(root)


def first_place(files, wanted):
    for path, lines in files:
        for number, value in enumerate(lines, 1):
            if value == wanted:
                return str(path), number
    raise AssertionError("not there")


def check_summary(out, csv, files):
    values = np.array([v for _, lines in files for v in lines])
    rows = out.splitlines()
    assert [row.split()[0] for row in rows] == LABELS
    shown = {row.split()[0]: row.split()[1:] for row in rows}
    assert int(shown["count"][0]) == values.size
    mean, deviation = correct_summary(values)
    assert float(shown["mean"][0]) == mean
    assert float(shown["std"][0]) == deviation
    assert math.isclose(mean, values.mean(), rel_tol=1e-14)
    assert math.isclose(deviation, values.std(), rel_tol=1e-12)
    quartiles = np.quantile(values, [0.25, 0.5, 0.75])
    assert [float(shown[k][0]) for k in ("25%", "50%", "75%")] == quartiles.tolist()
    for label, value in (("min", values.min()), ("max", values.max())):
        assert float(shown[label][0]) == value
        path, line = first_place(files, value)
        assert shown[label][1] == f"{path}:{line}"
    # The CSV line holds the same numbers in their order.
    fields = csv.rstrip("\n").split(",")
    assert csv.count("\n") == 1 and len(fields) == 12
    texts = [shown[k][0] for k in LABELS]
    assert fields[0:4] + fields[6:10] == texts
    assert fields[4:6] == shown["min"][1].rsplit(":", 1)
    assert fields[10:12] == shown["max"][1].rsplit(":", 1)


def write(path, values, exact=False, time_line=False):
    """The values as tarven prints them ("%f"), or in full (repr); the
    values as they read back."""
    texts = [repr(float(v)) if exact else "%f" % v for v in values]
    path.write_text("".join(t + "\n" for t in texts) + ("Time elapsed 0:00:03\n" if time_line else ""))
    return [float(t) for t in texts]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Six real runs of tarven, three with the time line at their end."""
    folder = tmp_path_factory.mktemp("runs")
    files = []
    for seed in range(1, 7):
        quiet = "-Q0" if seed % 2 else "-Q2"
        status, out, err = run_tool("-N300", "-S32", quiet, DATA / "camera.ts", seed=seed)
        assert status == 0, err
        path = folder / f"errors-{seed}.txt"
        path.write_text(out)
        lines = [float(line) for line in out.splitlines() if not line.startswith("Time")]
        assert len(lines) == 300 and (quiet == "-Q0") == (len(out.splitlines()) == 300)
        files.append((path, lines))
    return files


def test_real_runs_one_and_many(runs):
    for chosen in (runs[:1], runs[1:2], runs):
        names = [path for path, _ in chosen]
        status, out, err = vqtool("stats", *names)
        assert status == 0 and err == ""
        status, csv, err = vqtool("stats", "--csv", *names)
        assert status == 0 and err == ""
        check_summary(out, csv, chosen)


@pytest.mark.parametrize("count, scale, seed", [
    (1, 100, 1), (2, 1, 2), (3, 1e-3, 3), (7, 1e6, 4), (1000, 150, 5), (40001, 1e-2, 6)])
def test_made_up_values(tmp_path, count, scale, seed):
    generator = np.random.default_rng(seed)
    values = generator.gamma(3.0, scale, count)
    # Split over five files of uneven lengths (some empty), with repeated
    # values, some printed as tarven prints them and some in full.
    values[generator.integers(0, count, count // 10)] = values[0]
    cuts = np.sort(generator.integers(0, count + 1, 4))
    files = []
    for k, part in enumerate(np.split(values, cuts)):
        path = tmp_path / f"part{k}.txt"
        files.append((path, write(path, part, exact=k % 2 == 1, time_line=k == 2)))
    names = [path for path, _ in files]
    status, out, err = vqtool("stats", *names)
    assert status == 0, err
    _, csv, _ = vqtool("stats", "--csv", *names)
    check_summary(out, csv, files)


@pytest.mark.parametrize("bins", [1, 2, 7, 10, 64])
def test_histogram_is_numpys(runs, tmp_path, bins):
    values = np.array([v for _, lines in runs for v in lines])
    status, out, err = vqtool("stats", f"--histogram={bins}", *[p for p, _ in runs])
    assert status == 0, err
    summary, histogram = out.split("\n\n")
    counts, edges = np.histogram(values, bins)
    rows = [row.split() for row in histogram.splitlines()]
    assert len(rows) == bins
    assert [int(row[2]) for row in rows] == counts.tolist()
    assert [float(row[0]) for row in rows] + [float(rows[-1][1])] == edges.tolist()
    longest = max(len(row[3]) if len(row) == 4 else 0 for row in rows)
    assert longest == 50


def test_standard_input_and_files_together(runs):
    path, lines = runs[0]
    status, out, err = vqtool("stats", "-", runs[1][0], stdin=path.read_bytes())
    assert status == 0, err
    _, expected, _ = vqtool("stats", path, runs[1][0])
    assert out == expected.replace(str(path), "-")


@pytest.mark.parametrize("text, line", [
    ("1.000000\n2.000000\nabc\n", 3), ("1.000000\n\n", 2), ("Error = 1.000000\n", 1),
    ("1.000000\n-2.000000\n", 2), ("nan\n", 1), ("1,5\n", 1), ("Time elapsed 0:00\n", 1)])
def test_bad_lines_are_refused_with_file_and_line(runs, tmp_path, text, line):
    bad = tmp_path / "bad.txt"
    bad.write_text(text)
    status, out, err = vqtool("stats", runs[0][0], bad, runs[1][0])
    assert status == 255 and out == ""
    assert err.startswith(f"ERROR: {bad}, line {line}: not an error value: ")
    status, out, err = vqtool("stats", "-", stdin=text.encode())
    assert status == 255 and out == ""
    assert err.startswith(f"ERROR: standard input, line {line}: ")


def test_readmes_numpy_lines_give_the_same_summary(runs, tmp_path, monkeypatch):
    readme = (SOURCE / "README.md").read_text()
    start = readme.index("    import glob\n")
    end = readme.index("        pass\n", start) + len("        pass\n")
    code = "\n".join(line[4:] for line in readme[start:end].splitlines())
    for path, _ in runs:
        shutil.copy(path, tmp_path / path.name)
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, "README.md", "exec"), {})
    lines = printed.getvalue().splitlines()
    _, out, _ = vqtool("stats", *sorted(path.name for path, _ in runs))
    shown = {row.split()[0]: row.split()[1:] for row in out.splitlines()}
    size, mean, deviation, smallest, largest = lines[0].split()
    assert int(size) == int(shown["count"][0])
    assert math.isclose(float(mean), float(shown["mean"][0]), rel_tol=1e-14)
    assert math.isclose(float(deviation), float(shown["std"][0]), rel_tol=1e-12)
    assert float(smallest) == float(shown["min"][0]) and float(largest) == float(shown["max"][0])
    quartiles = [float(v) for v in lines[1].strip("[]").split()]
    assert quartiles == pytest.approx([float(shown[k][0]) for k in ("25%", "50%", "75%")],
                                      rel=1e-8)  # numpy prints 8 digits here
    assert lines[2].replace(" ", ":") == shown["min"][1]
