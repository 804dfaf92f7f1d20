// The tool's random codebooks: the engine's generators with S, D and W from
// the parameter table.
#include "tarven.h"

#include "study.h"

void GenerateRandomCodebook(Codebook *codebook, const Codebook *trainingSet) {
  FillFromTrainingSet(codebook, trainingSet, Value_(ParamSize), Value_(ParamDuplicates) != 0);
}

void GenerateFullyRandomCodebook(Codebook *codebook) {
  FillFromWholeSpace(codebook, Value_(ParamSize), Value_(ParamDuplicates) != 0);
}

void CheckCodebookCanBeDrawn(const Codebook *trainingSet) {
  CheckDrawable(trainingSet, Value_(ParamSize), Value_(ParamDuplicates) != 0,
                Value_(ParamWholeSpace) != 0);
}
