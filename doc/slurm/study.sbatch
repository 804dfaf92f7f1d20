#!/bin/sh
#SBATCH --job-name=tarven-study
#SBATCH --cpus-per-task=1
#SBATCH --output=study-%A_%a.log
# One seeded run per task of the array: the task's index is the seed, and
# the run's lines go to a file of their own.
export TARVEN_SEED=$SLURM_ARRAY_TASK_ID TARVEN_THREADS=$SLURM_CPUS_PER_TASK
tarven -N1000 -Q0 camera.ts errors-$SLURM_ARRAY_TASK_ID.txt
