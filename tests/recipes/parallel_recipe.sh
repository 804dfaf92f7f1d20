#!/bin/sh
# The README's GNU parallel recipe on one machine, with 4 seeds: every run's
# lines, in a file of its own and merged with their seeds, equal the single
# seeded run. Arguments: the tarven binary, a training set, a work folder.
set -eu
TARVEN=$1
SET=$2
WORK=$3
export TARVEN SET
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

# One file per seed, the runs spread over the cores.
parallel --will-cite 'TARVEN_SEED={} "$TARVEN" -N200 -S64 -Q0 "$SET" errors-{}.txt' ::: 1 2 3 4
# The lines of all seeds merged, each behind its seed, in the seeds' order.
parallel --will-cite --tag -k 'TARVEN_SEED={} "$TARVEN" -N200 -S64 -Q0 "$SET"' ::: 1 2 3 4 > all.txt

: > expected.txt
for seed in 1 2 3 4; do
  TARVEN_SEED=$seed "$TARVEN" -N200 -S64 -Q0 "$SET" > single-$seed.txt
  if [ "$(wc -l < single-$seed.txt)" -ne 200 ]; then
    echo "seed $seed: the single run printed $(wc -l < single-$seed.txt) lines" >&2
    exit 1
  fi
  if ! cmp -s single-$seed.txt errors-$seed.txt; then
    echo "seed $seed: the parallel run's file differs from the single run" >&2
    exit 1
  fi
  sed "s/^/$seed	/" single-$seed.txt >> expected.txt
done
if ! cmp -s expected.txt all.txt; then
  echo "the merged lines differ from the single runs" >&2
  diff expected.txt all.txt | head >&2
  exit 1
fi
# Different seeds drew different codebooks.
if cmp -s single-1.txt single-2.txt; then
  echo "seeds 1 and 2 printed the same lines" >&2
  exit 1
fi
echo "parallel recipe: 4 seeds, each equal to its single run"
