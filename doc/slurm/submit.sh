K=8
study=$(sbatch --parsable --array=1-$K study.sbatch)
sbatch --dependency=afterok:$study --export=ALL,K=$K merge.sbatch
