# The study of K seeded runs: the array job, then the merge job once every task has ended well.
K=8
study=$(sbatch --parsable --array=1-$K study.sbatch)
sbatch --dependency=afterok:$study --export=ALL,K=$K merge.sbatch
