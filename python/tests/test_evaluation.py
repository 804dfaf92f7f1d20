"""Exact evaluation: mean_error and nearest against numpy brute force on data
that takes each packed path of the fast search and the plain one, ties, and
totals beyond 64 bits."""

import numpy as np
import pytest

import tarven
from conftest import brute_force


def expected_mean_error(vectors, freq, codebook):
    _, distance = brute_force(vectors, codebook)
    total = sum(int(d) * int(f) for d, f in zip(distance, freq))
    return float(total) / float(np.asarray(vectors).shape[1] * int(np.sum(freq)))


def random_case(seed, count, length, low, high, size, duplicates=False, most=20):
    generator = np.random.default_rng(seed)
    vectors = generator.integers(low, high + 1, size=(count, length))
    freq = generator.integers(0, most, size=count)
    freq[0] = 1
    codebook = vectors[generator.choice(count, size, replace=duplicates)]
    return vectors, freq, codebook


CASES = {
    "8 bits (int16 packing)": random_case(1, 3000, 16, 0, 255, 64),
    "16 bits (float64 packing)": random_case(2, 2000, 16, 0, 65535, 32),
    "negative and wide (plain search)": random_case(3, 30, 9, -2 ** 27, 2 ** 27, 10, most=3),
    "short vectors, many ties": random_case(4, 4000, 2, 0, 3, 8, duplicates=True),
    "one codevector": random_case(5, 500, 7, 0, 1000, 1),
}


@pytest.mark.parametrize("name", CASES)
def test_mean_error_and_nearest_equal_brute_force(name):
    vectors, freq, codebook = CASES[name]
    assert tarven.mean_error(vectors, codebook, freq=freq) == expected_mean_error(
        vectors, freq, codebook)
    index, distance = tarven.nearest(vectors, codebook)
    expected_index, expected_distance = brute_force(vectors, codebook)
    assert index.dtype == np.int64 and distance.dtype == np.int64
    assert np.array_equal(index, expected_index)
    assert distance.tolist() == expected_distance.tolist()


def test_nearest_keeps_its_preparation_only_for_the_same_vectors():
    # The same vectors again, a larger codebook, the vectors changed in
    # place, another shape, then the first vectors again: each call as brute
    # force finds it.
    vectors, _, codebook = random_case(6, 2000, 16, 0, 255, 40)
    vectors = np.ascontiguousarray(vectors)
    calls = [(vectors, codebook[:20]), (vectors, codebook[:20]), (vectors, codebook)]
    changed = vectors.copy()
    changed[1234, 5] ^= 1
    calls += [(changed, codebook), (changed[:, :8], codebook[:, :8]), (vectors, codebook[:20])]
    for training, code in calls:
        index, distance = tarven.nearest(training, code)
        expected_index, expected_distance = brute_force(training, code)
        assert np.array_equal(index, expected_index)
        assert distance.tolist() == expected_distance.tolist()


def test_a_read_file_and_its_arrays_give_the_same_error(camera):
    codebook = camera.vectors[::64]
    from_file = tarven.mean_error(camera, codebook)
    assert from_file == tarven.mean_error(camera.vectors, codebook, freq=camera.freq)
    assert from_file == expected_mean_error(camera.vectors, camera.freq, codebook)
    as_floats = np.rint(codebook.astype(np.float64) + 0.2)
    assert tarven.mean_error(camera, as_floats) == from_file


@pytest.mark.parametrize("vectors, codebook", [
    ([[-2 ** 31] * 2], [[2 ** 31 - 1] * 2]),
    ([[-2 ** 31] * 4] * 3, [[2 ** 31 - 1] * 4]),
])
def test_sums_beyond_64_bits_raise_overflow(vectors, codebook):
    with pytest.raises(OverflowError, match="^ERROR: .* does not fit in 64 bits.$"):
        tarven.mean_error(vectors, codebook)
    with pytest.raises(OverflowError, match="^ERROR: .* does not fit in 64 bits.$"):
        tarven.nearest(vectors, codebook)


def test_distances_just_below_64_bits_are_exact():
    step = 3037000499  # the largest whose square is below 2^63
    vectors = [[-2 ** 31], [-2 ** 31 + 1]]
    codebook = [[step - 2 ** 31]]
    _, distance = tarven.nearest(vectors, codebook)
    assert distance.tolist() == [step ** 2, (step - 1) ** 2]
    assert tarven.mean_error(vectors[:1], codebook) == float(step ** 2)


@pytest.mark.parametrize("training, codebook, freq, message", [
    ([[1, 2]], [[1, 2, 3]], None, "codebook vectors have 3 elements"),
    ([[1, 2]], np.zeros((0, 2)), None, "no vectors"),
    ([[1, 2]], [[1, 2]], [1, 2], "entries for"),
    ([[2 ** 31, 0]], [[1, 2]], None, "^training must lie within 32 bits"),
    (np.array([[-2 ** 31 - 1, 0]]).T, [[1]], None, "^training must lie within 32 bits"),
    (np.zeros((0, 2)), [[1, 2]], None, "^ERROR: Average error over 0 vector elements"),
    ([[1, 2]], [[1, 2]], [0], "^ERROR: Average error over 0 vector elements"),
])
def test_bad_evaluation_arguments_are_refused(training, codebook, freq, message):
    with pytest.raises(ValueError, match=message):
        tarven.mean_error(training, codebook, freq=freq)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_the_kept_preparation_never_gives_a_stale_error(camera, dtype):
    vectors, freq = camera.vectors.astype(dtype), camera.freq.copy()
    small, large = vectors[::2048], vectors[::128]
    assert tarven.mean_error(vectors, small, freq=freq) == expected_mean_error(vectors, freq, small)
    assert tarven.mean_error(vectors, large, freq=freq) == expected_mean_error(vectors, freq, large)
    vectors[-1, 3] ^= 1
    assert tarven.mean_error(vectors, large, freq=freq) == expected_mean_error(vectors, freq, large)
    freq[5] += 1
    assert tarven.mean_error(vectors, large, freq=freq) == expected_mean_error(vectors, freq, large)
    assert tarven.mean_error(vectors, large, freq=freq) == tarven.mean_error(
        vectors.astype(np.int64 if dtype == np.int32 else np.int32), large, freq=freq)


def test_a_failed_evaluation_leaves_the_next_one_right(camera):
    wide = [[-2 ** 31] * 2, [2 ** 31 - 1] * 2]
    with pytest.raises(OverflowError):
        tarven.mean_error(wide, [[2 ** 31 - 1] * 2])
    codebook = camera.vectors[::64]
    first = tarven.mean_error(camera, codebook)
    with pytest.raises(OverflowError):
        tarven.mean_error(camera, [[2 ** 31 - 1] * 16])
    assert tarven.mean_error(camera, codebook) == first


@pytest.mark.parametrize("name, size", [("camera.ts", 256), ("camera2x2.ts", 1000),
                                        ("grass.ts", 7)])
def test_mean_error_is_the_number_vqtool_error_prints(tmp_path, name, size):
    from conftest import DATA, run_tool
    training = tarven.read(DATA / name)
    codebook = tarven.random_codebook(training, size, seed=size, whole_space=True,
                                      duplicates=True)
    tarven.write(tmp_path / "book.cb", codebook)
    status, out, err = run_tool("error", DATA / name, tmp_path / "book.cb",
                                program="TARVEN_VQTOOL")
    assert status == 0, err
    assert out == "%f\n" % tarven.mean_error(training, codebook)


def test_a_look_at_a_kept_set_stays_on_that_set(camera):
    vectors, freq = camera.vectors.astype(np.int64), camera.freq
    codebook = vectors[::64]
    first = tarven.mean_error(vectors, codebook, freq=freq)
    kept, *header = tarven._training(vectors, freq, wide=True)
    assert isinstance(kept, tarven._Kept)
    code = tarven._codebook(codebook, vectors.shape[1])
    assert tarven._tarven.mean_error_kept(kept.handle, *header, code) == first
    tarven.mean_error(vectors[:100], codebook)  # keeps another set
    assert tarven._tarven.mean_error_kept(kept.handle, *header, code) == first
    other = freq.copy()
    other[0] += 1  # the set is prepared with freq: another one is not taken
    assert tarven._tarven.mean_error_kept(kept.handle, other.astype(np.int32), *header[1:],
                                          code) is None
    del kept  # the handle held the set: released with it
    assert tarven.mean_error(vectors, codebook, freq=freq) == first


def test_failed_calls_on_a_new_int64_array_leave_the_next_one_right(camera):
    vectors, freq = camera.vectors.astype(np.int64), camera.freq
    codebook = vectors[::64]
    with pytest.raises(ValueError, match="codebook vectors have 3 elements"):
        tarven.mean_error(vectors, [[1, 2, 3]])  # after the elements are taken in
    with pytest.raises(ValueError, match="^ERROR: Average error over 0 vector elements"):
        tarven.mean_error(vectors, codebook, freq=np.zeros(len(vectors), dtype=np.int64))
    expected = expected_mean_error(vectors, freq, codebook)
    assert tarven.mean_error(vectors, codebook, freq=freq) == expected
    assert tarven.mean_error(vectors, codebook, freq=freq) == expected
