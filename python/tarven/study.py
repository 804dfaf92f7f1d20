"""A study of random codebooks: many seeded runs of random_errors, one task per
seed, on any executor that has submit (a concurrent.futures pool, a Dask
Client). Every task reads the training set from its file itself, so that
only the path, the settings and the seed travel to the workers, and only the
errors come back."""

import os

import numpy as np

from . import (_LARGEST_SEED, _LARGEST_SIZE, _MOST_THREADS, _SMALLEST_SIZE, _whole,
               random_errors, read)

_OPTIONS = ("duplicates", "whole_space", "threads")

# The training set a worker process read last, by path, size and change time,
# for the next task of the same study on that worker.
_last_read = (None, None)


def _training_at(path):
    global _last_read
    status = os.stat(path)
    key = (path, status.st_size, status.st_mtime_ns)
    # One look at the shared record: tasks on threads of one process may
    # replace it between two looks.
    last_key, training = _last_read
    if last_key != key:
        _last_read = (None, None)
        training = read(path)
        _last_read = (key, training)
    return training


def _errors_for_seed(path, size, count, seed, options):
    """One task: the errors of seed, as random_errors gives them."""
    return random_errors(_training_at(path), size, count, seed=seed, **options)


def _training_path(training):
    if isinstance(training, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(training))
        if path:
            # Absolute, since a worker may run in another folder.
            return os.path.abspath(path)
    raise TypeError("training must be the path of a training-set file, which every task "
                    "reads itself (tarven.write puts an array into one)")


def _seeded_error(error, seed):
    """The task's exception with its seed in front of its text, of the same
    type where that type takes a message alone."""
    text = f"seed {seed}: {error}"
    try:
        raised = type(error)(text)
    except Exception:
        raised = RuntimeError(text)
    raised.seed = seed
    return raised


def study(training, size, count, seeds, executor=None, **options):
    """The errors of count random codebooks of size vectors for every seed,
    as a float64 array of one row per seed in the order of seeds: row i is
    random_errors(read(training), size, count, seed=seeds[i], **options),
    whatever runs it. training is the path of a training-set file; options
    are random_errors' duplicates, whole_space and threads. With an executor
    (anything with submit whose futures have result, as a
    concurrent.futures pool or a dask.distributed Client) every seed is a
    task of its own, measured on threads=1 unless threads is given, since the
    executor runs the tasks side by side; without one the seeds run here one
    after another. A task that fails raises its exception (the same type
    where it can) with "seed N: " before its text and the seed as its seed
    attribute; the tasks not started yet are cancelled."""
    path = _training_path(training)
    size = _whole(size, "size", _SMALLEST_SIZE, _LARGEST_SIZE)
    count = _whole(count, "count", 0, np.iinfo(np.int32).max)
    seeds = [_whole(seed, "seed", 1, _LARGEST_SEED) for seed in seeds]
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"study() takes the options {', '.join(_OPTIONS)}, not "
                        f"{', '.join(unknown)}")
    if options.get("threads") is not None:
        _whole(options["threads"], "threads", 1, _MOST_THREADS)
    rows = np.empty((len(seeds), count), dtype=np.float64)
    if executor is None:
        for row, seed in enumerate(seeds):
            try:
                rows[row] = _errors_for_seed(path, size, count, seed, options)
            except Exception as error:
                raise _seeded_error(error, seed) from error
        return rows
    if options.get("threads") is None:
        options = dict(options, threads=1)
    futures = [executor.submit(_errors_for_seed, path, size, count, seed, options)
               for seed in seeds]
    try:
        for row, (seed, future) in enumerate(zip(seeds, futures)):
            try:
                rows[row] = future.result()
            except Exception as error:
                raise _seeded_error(error, seed) from error
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    return rows
