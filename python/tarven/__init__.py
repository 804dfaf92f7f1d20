"""Vector quantization on TARVEN's modules: training-set and codebook files as
numpy arrays, the exact fast evaluation, the tool's random codebooks, and
vqtool's best and refine.

Every refusal of the modules is raised as an exception carrying the text the
command-line tools print (ValueError for bad content, FileNotFoundError,
FileExistsError or OSError for files, OverflowError for sums beyond 64 bits,
MemoryError); the process goes on and nothing the failed call allocated stays
held. Training data and codebooks come as a VQFile, a file name or a numpy
array. Each call releases the GIL while it works: mean_error, nearest and
refine from several threads run at the same time; the calls that share the
generator (random_errors, random_codebook, best) and read and write run one
after another. The long calls stop with KeyboardInterrupt on Ctrl-C.
"""

import os
from dataclasses import dataclass, field

import numpy as np

from . import _tarven

__all__ = ["VQFile", "read", "write", "mean_error", "nearest", "random_errors",
           "random_codebook", "best", "refine", "kmeanspp", "swap", "SwapResult", "clear_cache"]

_KINDS = {1: "training set", 2: "codebook"}
_KIND_CODES = {"training set": 1, "codebook": 2}
_ELEMENT_TYPES = {1: np.uint8, 2: np.uint16, 3: np.int32, 4: np.int32}
_INT32 = np.iinfo(np.int32)
# The engine's ranges: -S, TARVEN_SEED and TARVEN_THREADS.
_SMALLEST_SIZE = _tarven.SMALLEST_SIZE
_LARGEST_SIZE = _tarven.LARGEST_SIZE
_LARGEST_SEED = _tarven.LARGEST_SEED
_MOST_THREADS = _tarven.MOST_THREADS


@dataclass
class VQFile:
    """A training set or codebook: vectors (count, length), one frequency per
    vector, the block shape (BlockSizeX, BlockSizeY), MaxValue, the kind
    ("training set" or "codebook"), one name per vector ("" for none) and the
    free text of how the file was made."""
    vectors: np.ndarray
    freq: np.ndarray
    block: tuple
    max_value: int
    kind: str = "training set"
    names: list = field(default_factory=list)
    method: str = ""

    def __len__(self):
        return len(self.vectors)


def _text(raw):
    return raw.decode("utf-8", "surrogateescape")


def _raw(text, what):
    raw = text.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL character")
    return raw


def _path(path):
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("file name holds a NUL character")
    return raw


def _record(parts):
    vectors, freq, bx, by, max_value, width, kind, names, method = parts
    return VQFile(vectors=vectors.astype(_ELEMENT_TYPES.get(width, np.int32)),
                  freq=freq.astype(np.int64), block=(bx, by), max_value=max_value,
                  kind=_KINDS.get(kind), names=[_text(n) for n in names], method=_text(method))


def _shaped(values, what, dimensions):
    """values as a numpy array without a copy where it is one, refused unless
    it has the dimensions given and a shape the modules can hold: checked
    before any element is copied (a broadcast view may stand for far more
    elements than memory holds)."""
    array = np.asarray(values)
    if array.ndim != dimensions:
        raise ValueError(f"{what} must be a {dimensions}-dimensional array, not {array.ndim}")
    if array.shape[0] > _INT32.max:
        counted = "vectors" if dimensions == 2 else "entries"
        raise ValueError(f"{what} holds more {counted} than 32 bits count")
    if dimensions == 2:
        if array.shape[1] < 1:
            raise ValueError(f"{what} must have at least one element per vector")
        if array.shape[1] > _INT32.max:
            raise ValueError(f"{what} has more elements per vector than 32 bits count")
    return array


def _whole_numbers(values, what, dimensions, bounds=False, wide=False):
    """values as a C-contiguous int32 array, refused unless its shape fits
    (_shaped) and every value is a whole number within 32 bits (floats such
    as rounded cluster centres are taken when they are whole); with bounds,
    also its least and greatest element (0, 0 for none). With wide (for
    mean_error), numpy's own int64 arrays come back as a _Kept of them
    instead, checked all the same: the training set mean_error keeps, found
    equal or taken in anew."""
    array = _shaped(values, what, dimensions)
    if array.dtype == np.int64:
        # numpy's own integers: checked and narrowed in one pass; with wide,
        # compared with the training set mean_error keeps, or kept anew.
        array = np.ascontiguousarray(array)
        checked = _tarven.stage_wide(array) if wide else _tarven.narrow_int64(array)
        if checked is None:
            raise _outside_32_bits(what)
        if wide:
            checked = (_Kept(array, checked[0]), *checked[1:])
        return checked if bounds else checked[0]
    if array.dtype == np.bool_:
        array = array.astype(np.int32)
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)) or not np.all(array == np.rint(array)):
            raise ValueError(f"{what} must hold whole numbers")
    elif array.dtype.kind not in "iu":
        raise ValueError(f"{what} must hold integers, not {array.dtype}")
    narrow = array.dtype in (np.int8, np.int16, np.int32, np.uint8, np.uint16)
    if array.size and not narrow and (array.min() < _INT32.min or array.max() > _INT32.max):
        raise _outside_32_bits(what)
    result = np.ascontiguousarray(array, dtype=np.int32)
    return (result, *_range(result)) if bounds else result


def _outside_32_bits(what):
    return ValueError(f"{what} must lie within 32 bits ({_INT32.min} to {_INT32.max})")


class _Kept:
    """An int64 array whose elements equal those of a training set that
    mean_error keeps, with the native handle of that set (which stays alive
    while the handle does, even when another call keeps another set)."""

    def __init__(self, array, handle):
        self.array, self.handle, self.shape = array, handle, array.shape

    def __len__(self):
        return len(self.array)


def _range(vectors):
    """The least and greatest element (0, 0 for none)."""
    if vectors.size == 0:
        return 0, 0
    return int(vectors.min()), int(vectors.max())


def _width(low, high):
    """The fewest bytes per element of the file layout that hold low..high."""
    return _tarven.bytes_for_values(low, high)


_PATH_TYPES = (str, bytes, os.PathLike)


def _source(data, what):
    """Training data or a codebook as given: a VQFile, a file name (read as
    read reads it) or anything numpy takes as an array; a TypeError names
    what is accepted for anything else."""
    if isinstance(data, VQFile):
        return data
    if isinstance(data, _PATH_TYPES):
        return read(data)
    if not isinstance(data, np.ndarray) and np.ndim(data) == 0:
        raise TypeError(f"{what} must be a VQFile, the name of a training set or codebook file "
                        f"(str or os.PathLike) or a 2-dimensional array of whole numbers, "
                        f"not {type(data).__name__}")
    return data


def _vectors(data, what, bounds=False, wide=False):
    """The vectors as _whole_numbers gives them (with bounds, and their least
    and greatest element)."""
    return _whole_numbers(data.vectors if isinstance(data, VQFile) else data, what, 2,
                          bounds, wide)


def _check_shapes(training, codebook):
    """Refuses training data and a codebook whose shapes do not fit the
    modules or each other, before either is copied."""
    length = _shaped(training.vectors if isinstance(training, VQFile) else training,
                     "training", 2).shape[1]
    _codebook_length(_shaped(codebook.vectors if isinstance(codebook, VQFile) else codebook,
                             "codebook", 2), length)


def _refuse_negative(freq, what):
    if freq.size and freq.min() < 0:
        row = int(np.flatnonzero(freq < 0)[0])
        raise ValueError(f"{what} holds a negative frequency ({freq[row]}) in row {row}")


def _block(block, length, what):
    if block is None:
        return length, 1
    bx, by = (int(side) for side in block)
    if bx < 1 or by < 1 or bx * by != length:
        raise ValueError(f"{what}: block {bx} x {by} does not fit vectors of {length} elements")
    return bx, by


def _training(data, freq=None, max_value=None, what="training", wide=False, negative=False):
    """The arrays and header fields the native calls take for training data:
    a VQFile as read, or an array with freq (default all 1) and max_value
    (default the largest element) as keywords. With wide, int64 vectors come
    as a _Kept of mean_error's kept training set (only mean_error takes
    them). A negative frequency is refused, naming its row, unless negative
    is true (files may hold one). Every shape is checked before anything is
    copied."""
    if isinstance(data, VQFile):
        freq = data.freq if freq is None else freq
        max_value = data.max_value if max_value is None else max_value
    rows = len(_shaped(data.vectors if isinstance(data, VQFile) else data, what, 2))
    if freq is not None:
        freq = _shaped(freq, f"{what} freq", 1)
        if len(freq) != rows:
            raise ValueError(f"{what} freq has {len(freq)} entries for {rows} vectors")
    vectors, low, high = _vectors(data, what, bounds=True, wide=wide)
    if isinstance(data, VQFile):
        block = _block(data.block, vectors.shape[1], what)
    else:
        block = (vectors.shape[1], 1)
    if freq is None:
        freq = np.ones(len(vectors), dtype=np.int32)
    freq = _whole_numbers(freq, f"{what} freq", 1)
    if not negative:
        _refuse_negative(freq, f"{what} freq")
    if max_value is None:
        max_value = high
    max_value = int(max_value)
    if not _INT32.min <= max_value <= _INT32.max:
        raise ValueError("max_value must lie within 32 bits")
    return vectors, freq, block[0], block[1], max_value, _width(low, high)


def _codebook_length(vectors, length):
    if len(vectors) == 0:
        raise ValueError("the codebook has no vectors")
    if vectors.shape[1] != length:
        raise ValueError(f"codebook vectors have {vectors.shape[1]} elements, "
                         f"training vectors {length}")


def _codebook(data, length):
    vectors = _vectors(data, "codebook")
    _codebook_length(vectors, length)
    return vectors


def _whole(value, name, low, high):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be a whole number from {low} to {high}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be a whole number from {low} to {high}: {value}")
    return int(value)


def _threads(threads):
    """The worker threads (1 to 1024); None (0 here) means what the tool
    takes: TARVEN_THREADS, else the CPUs the process may run on."""
    return 0 if threads is None else _whole(threads, "threads", 1, _MOST_THREADS)


def _seed(seed):
    return 0 if seed is None else _whole(seed, "seed", 1, _LARGEST_SEED)


# ---- Files ----

def read(path):
    """Reads a training set or codebook file (version 0, 1 or 2) as a VQFile.
    The name is used as given (no extension is added). The elements come as
    uint8, uint16 or int32, by the file's bytes per element."""
    return _record(_tarven.read(_path(path)))


def write(path, vectors, freq=None, block=None, max_value=None, kind=None,
          overwrite=False, names=None, method=None):
    """Writes vectors (count, length) as a version 2 file with the fewest
    bytes per element that hold them (4, signed, for negative elements).
    freq defaults to 1 per vector, block to (length, 1), max_value to the
    largest element, kind ("training set" or "codebook") to "training set",
    method to none. A VQFile, or the name of a file to read, may be given for
    vectors: its fields are the defaults then. An existing file is replaced
    only with overwrite=True."""
    vectors = _source(vectors, "vectors")
    if isinstance(vectors, VQFile):
        source = vectors
        freq = source.freq if freq is None else freq
        block = source.block if block is None else block
        max_value = source.max_value if max_value is None else max_value
        names = source.names if names is None else names
        method = source.method if method is None else method
        kind = source.kind if kind is None else kind
    kind = "training set" if kind is None else kind
    method = "" if method is None else method
    elements, freq, _, _, max_value, width = _training(vectors, freq, max_value, "vectors",
                                                       negative=True)
    bx, by = _block(block, elements.shape[1], "vectors")
    if kind not in _KIND_CODES:
        raise ValueError(f'kind must be "training set" or "codebook", not {kind!r}')
    raw_names = []
    if names is not None:
        raw_names = [_raw(name or "", "a vector name") for name in names]
        if len(raw_names) != len(elements):
            raise ValueError(f"{len(raw_names)} names for {len(elements)} vectors")
    _tarven.write(_path(path), elements, freq, bx, by, width, max_value, _KIND_CODES[kind],
                  raw_names, _raw(method, "method"), bool(overwrite))


# ---- Evaluation ----

def mean_error(training, codebook, freq=None):
    """The average error of coding training with codebook: the
    frequency-weighted mean squared distance of every training vector to its
    nearest codevector, per vector element, exactly as `vqtool error` and
    `tarven` compute it (the prepared fast search where it is exact). training
    is a VQFile, a file name or an array (freq as a keyword, default 1 per
    vector); codebook the same. The last training set stays prepared for the
    next call, which reuses it when its elements, frequencies and header are
    all the same (clear_cache releases it); calls from several threads run
    at once, on the same training set or on others."""
    training, codebook = _source(training, "training"), _source(codebook, "codebook")
    _check_shapes(training, codebook)
    vectors, *header = _training(training, freq, wide=True)
    code = _codebook(codebook, vectors.shape[1])
    if isinstance(vectors, _Kept):
        error = _tarven.mean_error_kept(vectors.handle, *header, code)
        if error is not None:
            return error
        # The set was prepared with other frequencies or another header.
        checked = _tarven.narrow_int64(vectors.array)
        if checked is None:
            raise _outside_32_bits("training")
        vectors = checked[0]
    return _tarven.mean_error(vectors, *header, code)


def clear_cache():
    """Releases the training set that mean_error keeps prepared."""
    _tarven.clear_cache()


def nearest(training, codebook):
    """For each training vector the index of its nearest codevector (the first
    of equally near ones) and the exact squared distance, as two int64 arrays.
    A distance beyond 64 bits raises OverflowError. training and codebook as
    for mean_error."""
    training, codebook = _source(training, "training"), _source(codebook, "codebook")
    _check_shapes(training, codebook)
    vectors = _vectors(training, "training")
    code = _codebook(codebook, vectors.shape[1])
    index, distance = _tarven.nearest(vectors, vectors.shape[1], 1, code)
    return index.astype(np.int64), distance


# ---- Random codebooks ----

def _draw_arguments(training, size, seed, duplicates, whole_space, threads, freq, max_value):
    threads = _threads(threads)
    size = _whole(size, "size", _SMALLEST_SIZE, _LARGEST_SIZE)
    training = _source(training, "training")
    return (*_training(training, freq, max_value), size), _seed(seed), bool(duplicates), \
        bool(whole_space), threads


def random_errors(training, size, count, seed=None, duplicates=False, whole_space=False,
                  threads=None, freq=None, max_value=None):
    """The average errors of count random codebooks of size vectors, as a
    float64 array: the numbers `TARVEN_SEED=seed tarven -N<count> -S<size>`
    prints (with -D for duplicates, -W for whole_space). seed=None seeds from
    the clock as the tool does without TARVEN_SEED. threads (1 to 1024; None:
    TARVEN_THREADS, else the CPUs the process may run on) measure the
    codebooks; the numbers are the same on any number of threads. training
    is a VQFile, a file name or an array (freq and max_value as keywords)."""
    head, seed, duplicates, whole_space, threads = _draw_arguments(
        training, size, seed, duplicates, whole_space, threads, freq, max_value)
    count = _whole(count, "count", 0, _INT32.max)
    return _tarven.random_errors(*head, count, seed, duplicates, whole_space, threads)


def random_codebook(training, size, seed=None, duplicates=False, whole_space=False,
                    threads=None, freq=None, max_value=None):
    """One random codebook as a VQFile: the one `TARVEN_SEED=seed tarven -C`
    writes with the same options."""
    head, seed, duplicates, whole_space, _ = _draw_arguments(
        training, size, seed, duplicates, whole_space, threads, freq, max_value)
    return _record(_tarven.random_codebook(*head, seed, duplicates, whole_space))


# ---- Research ----

def best(training, size, count, seed=None, duplicates=False, whole_space=False, threads=None,
         freq=None, max_value=None):
    """What `vqtool best` does: count codebooks drawn as random_errors draws
    them, and the one of the lowest error (the first of equal ones) kept.
    Returns that codebook (a VQFile) and the float64 array of all count
    errors; errors.argmin() + 1 is the number vqtool prints. Stops with
    KeyboardInterrupt on Ctrl-C. threads as for random_errors."""
    head, seed, duplicates, whole_space, threads = _draw_arguments(
        training, size, seed, duplicates, whole_space, threads, freq, max_value)
    count = _whole(count, "count", 1, _INT32.max)
    parts, errors = _tarven.best(*head, count, seed, duplicates, whole_space, threads)
    return _record(parts), errors


def refine(training, codebook, iterations=None, freq=None, max_value=None):
    """What `vqtool refine` does: the generalised Lloyd algorithm from
    codebook (centroids rounded, empty partitions filled as the modules do,
    nearest codevectors) until no training vector moves, `iterations`
    iterations (None: no limit), or 16 in a row without a lower error; a step
    whose error rose is undone and ends the run. Returns the refined codebook
    (a VQFile, bytes per element widened to its values) and the float64 array
    of the error after every iteration, the numbers of vqtool's lines. Stops
    with KeyboardInterrupt on Ctrl-C between iterations. training and
    codebook as for mean_error."""
    training, codebook = _source(training, "training"), _source(codebook, "codebook")
    _check_shapes(training, codebook)
    ts = _training(training, freq, max_value)
    code = _codebook(codebook, ts[0].shape[1])
    limit = 0 if iterations is None else _whole(iterations, "iterations", 1, _INT32.max)
    parts, errors = _tarven.refine(*ts, code, limit)
    refined = _record(parts)
    refined.vectors = refined.vectors.astype(_ELEMENT_TYPES[_width(*_range(parts[0]))])
    return refined, errors


# ---- Designing a codebook ----

def kmeanspp(training, size, seed=None, plain=False, threads=None, freq=None, max_value=None):
    """What `vqtool kmeanspp` does: a k-means++ start of size different
    training vectors (the first drawn by frequency, each next with
    probability proportional to frequency times squared distance to the
    nearest so far; greedy over 2 + floor(ln size) candidates a step, one
    with plain=True). Returns the codebook (a VQFile) and its average error.
    seed and threads as for random_errors; the start is the same on any
    number of threads."""
    threads = _threads(threads)
    size = _whole(size, "size", 1, _LARGEST_SIZE)
    ts = _training(training, freq, max_value)
    parts, error = _tarven.kmeanspp(*ts, size, _seed(seed), bool(plain), threads)
    return _record(parts), error


@dataclass
class SwapResult:
    """The outcome of swap: the best codebook found (a VQFile), its average
    error, the trials made, and the trials that lowered the error with the
    errors they reached (vqtool's `trial error` lines)."""
    codebook: object
    error: float
    trials: int
    gain_trials: np.ndarray = field(repr=False)
    gain_errors: np.ndarray = field(repr=False)


def swap(training, codebook, trials=None, seconds=None, seed=None, threads=None, freq=None,
         max_value=None):
    """What `vqtool swap` does: random swap from codebook until `trials`
    trials are made or `seconds` have passed (with neither, the tool's
    default count of trials). Returns a SwapResult. Ctrl-C ends the run
    between trials and raises KeyboardInterrupt whose `result` attribute is
    the SwapResult of the best codebook so far. seed and threads as for
    random_errors; a seed gives the same codebook on any number of
    threads."""
    threads = _threads(threads)
    ts = _training(training, freq, max_value)
    code = _codebook(codebook, ts[0].shape[1])
    limit = 0 if trials is None else _whole(trials, "trials", 1, _INT32.max)
    if seconds is None:
        time = 0.0
    else:
        if isinstance(seconds, (bool, np.bool_)) or not isinstance(
                seconds, (int, float, np.integer, np.floating)) or not 0 < seconds <= 1e7:
            raise ValueError(f"seconds must be a number above 0 and at most 10000000: {seconds}")
        time = float(seconds)
    parts, error, made, gain_trials, gain_errors, interrupted = _tarven.swap(
        *ts, code, limit, time, _seed(seed), threads)
    best = _record(parts)
    best.vectors = best.vectors.astype(_ELEMENT_TYPES[_width(*_range(parts[0]))])
    result = SwapResult(best, error, made, gain_trials, gain_errors)
    if interrupted:
        stop = KeyboardInterrupt()
        stop.result = result
        raise stop
    return result


from .study import study  # noqa: E402  (needs the names above)
__all__.append("study")
