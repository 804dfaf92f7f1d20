#!/bin/sh
#SBATCH --job-name=tarven-merge
#SBATCH --output=merge-%j.log
# Once every task has succeeded: the K files in the seeds' order in one,
# and the summary of the study.
files=$(seq -f errors-%g.txt 1 "$K")
cat $files > all.txt
vqtool stats $files > summary.txt
