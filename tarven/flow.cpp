// The tool's run: parse, seed, read the training set, then draw codebooks and
// print their errors (loop mode) or write one codebook file (option C).
#include <csignal>
#include <ctime>

#include "interfc.h"
#include "memctrl.h"
#include "random.h"
#include "tarven.h"

namespace {

char trainingSetName[FileNameCapacity];
char outputName[FileNameCapacity];

void FillCodebook(Codebook *codebook, const Codebook *trainingSet) {
  if (Value_(ParamWholeSpace))
    GenerateFullyRandomCodebook(codebook);
  else
    GenerateRandomCodebook(codebook, trainingSet);
}

double CodebookError(const Codebook *trainingSet, const Codebook *codebook) {
  return AverageErrorCBFastMeanError(trainingSet, codebook, nullptr, MeanError);
}

[[noreturn]] void OutputFailed(const char *name) {
  if (name[0] != '\0')
    ErrorMessage("ERROR: Couldn't write the file: %s\n", name);
  else
    ErrorMessage("ERROR: Couldn't write to standard output.\n");
  ExitProcess(-1);
}

void RunSingleFile(Codebook *codebook, const Codebook *trainingSet) {
  if (CheckFileName(outputName, "cb", sizeof outputName) != 0) {
    ErrorMessage("ERROR: File name too long: %s\n", outputName);
    ExitProcess(-1);
  }
  FillCodebook(codebook, trainingSet);
  std::printf("Error = %f\n", CodebookError(trainingSet, codebook));
  WriteCodebook(outputName, codebook, Value_(ParamOverwrite));
}

// Draws until N codebooks are done, Escape is pressed or a stop signal
// arrives; every line is complete before the loop looks at either.
void RunLoop(Codebook *codebook, const Codebook *trainingSet) {
  std::FILE *output = stdout;
  if (outputName[0] != '\0') output = OpenFile(outputName, CreateForWriting, Value_(ParamOverwrite));
  CatchStopSignals();
  const int limit = Value_(ParamCount);
  int count = 0;
  bool goOn = true;
  do {
    FillCodebook(codebook, trainingSet);
    std::fprintf(output, "%f\n", CodebookError(trainingSet, codebook));
    if (std::ferror(output)) OutputFailed(outputName);
    if (ExitRequested()) goOn = false;
    if (StopSignal() != 0) goOn = false;
    ++count;
    if (limit > 0 && count >= limit) goOn = false;
  } while (goOn);
  if (output != stdout) CloseWrittenFile(output, outputName);
}

}  // namespace

int TarvenMain(int argc, char **argv) {
  FileNameSlot slots[2] = {{trainingSetName, "ts", 0, 1, sizeof trainingSetName},
                           {outputName, "", 1, 0, sizeof outputName}};
  ParseParameters(argc, argv, 2, slots);
  const std::time_t start = std::time(nullptr);
  initrandom(0);

  Codebook trainingSet;
  ReadCodebook(trainingSetName, &trainingSet);
  const bool singleFile = Value_(ParamCreateCodebook) != 0;
  if (singleFile && outputName[0] == '\0') {
    std::printf("ERROR: codebook name not specified\n");
    ExitProcess(-1);
  }
  // Refused before the codebook is allocated, so that a set nothing can be
  // drawn from costs no memory.
  CheckCodebookCanBeDrawn(&trainingSet);
  Codebook codebook;
  CreateNewCodebook(&codebook, Value_(ParamSize), &trainingSet);
  if (singleFile)
    RunSingleFile(&codebook, &trainingSet);
  else
    RunLoop(&codebook, &trainingSet);

  FreeCodebook(&trainingSet);
  FreeCodebook(&codebook);
  checkmemory();
  if (Value_(ParamQuiet) > 0) OutputTime(start);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) OutputFailed("");
  RestoreConsole();
  const int stop = StopSignal();
  return stop != 0 ? 128 + stop : 0;
}
