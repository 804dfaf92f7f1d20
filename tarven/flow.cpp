// The tool's run: parse, seed, read the training set, then draw codebooks and
// print their errors (loop mode) or write one codebook file (option C).
#include "tarven.h"

#include <ctime>

#include "fastsearch.h"
#include "interfc.h"
#include "memctrl.h"
#include "pool.h"
#include "queue.h"
#include "random.h"
#include "splitsearch.h"

namespace {

// The training set prepared once per run for the draws and the evaluations;
// both give exactly what the plain generators and evaluation give.
struct Prepared {
  PreparedDraw draw;
  PreparedTrainingSet search;
  SearchScratch scratch;
  WorkerPool pool;
};

void FillCodebook(Codebook *codebook, Prepared *prepared) {
  DrawCodebook(&prepared->draw, codebook);
}

// name is the output file's, or empty for standard output.
[[noreturn]] void OutputFailed(const char *name) {
  CloseLineOutput();
  if (name[0] != '\0') Fatal("ERROR: Couldn't write the file: %s\n", name);
  Fatal("ERROR: Couldn't write to standard output.\n");
}

// outputName: the codebook file's name in a buffer of outputSize bytes,
// which gets the extension .cb when it has none.
void RunSingleFile(Codebook *codebook, Prepared *prepared, char *outputName, size_t outputSize) {
  if (CheckFileName(outputName, "cb", outputSize) != 0)
    Fatal("ERROR: File name too long: %s\n", outputName);
  FillCodebook(codebook, prepared);
  std::printf("Error = %f\n",
              ThreadedMeanError(&prepared->pool, &prepared->search, &prepared->scratch, codebook));
  WriteCodebook(outputName, codebook, Value_(ParamOverwrite));
}

// Draws until N codebooks are done, Escape is pressed or a stop signal
// arrives; every line is complete before the loop looks at either. The
// lines go to the file outputName, or to standard output when it is empty;
// the file grows as the run goes on. They go out as kept lines, so that
// however a stop comes, only whole lines are written.
void RunLoop(Codebook *codebook, Prepared *prepared, const char *outputName) {
  std::FILE *output = stdout;
  if (outputName[0] != '\0') output = OpenFileInPlace(outputName, Value_(ParamOverwrite));
  // What the standard output holds goes before the first line.
  if (std::fflush(stdout) != 0) OutputFailed("");
  OpenLineOutput(fileno(output));
  CatchStopSignals();
  const int limit = Value_(ParamCount);
  CodebookQueue queue;
  StartCodebookQueue(&prepared->pool, &prepared->search, &prepared->draw, codebook,
                     &prepared->scratch, limit, &queue);
  int count = 0;
  bool goOn = true;
  LoopProgress progress;
  OpenLoopProgress(&progress, output, limit, Value_(ParamQuiet));
  do {
    const double error = NextCodebookError(&queue);
    char line[400];  // the longest double in "%f" has 317 characters
    std::snprintf(line, sizeof line, "%f\n", error);
    if (PutLines(line) != 0) OutputFailed(outputName);
    UpdateLoopProgress(&progress, error);
    if (ExitRequested()) goOn = false;
    if (StopSignal() != 0) goOn = false;
    ++count;
    if (limit > 0 && count >= limit) goOn = false;
  } while (goOn);
  if (FlushLines() != 0) OutputFailed(outputName);
  CloseLineOutput();
  CloseLoopProgress(&progress);
  FreeCodebookQueue(&queue);
  if (output != stdout) CloseWrittenFile(output, outputName);
}

}  // namespace

int TarvenMain(int argc, char **argv) {
  char trainingSetName[FileNameCapacity];
  char outputName[FileNameCapacity];
  FileNameSlot slots[ProgramNameSlotCount];
  ProgramNameSlots(trainingSetName, sizeof trainingSetName, outputName, sizeof outputName, slots);
  if (const int status = AnswerInfoRequest(argc, argv); status >= 0) return status;
  // A stop before the loop ends the run at once; a file being written is
  // then removed.
  EndOnStopSignals();
  ParseParameters(argc, argv, ProgramNameSlotCount, slots);
  const std::time_t start = std::time(nullptr);
  initrandom(RunSeed());
  // The first state word is the seed that repeats this run.
  if (Value_(ParamQuiet) >= 3) {
    int first = 0, second = 0;
    getseeds2(&first, &second);
    std::fprintf(stderr, "Seed %d\n", first);
  }

  const int threads = RunThreads();

  // Held compactly: the draws and the evaluations read it as it is.
  CompactSet trainingSet;
  ReadCompactSet(trainingSetName, &trainingSet);
  const bool singleFile = Value_(ParamCreateCodebook) != 0;
  if (singleFile && outputName[0] == '\0') {
    std::printf("ERROR: codebook name not specified\n");
    ExitProcess(-1);
  }
  // Refused before the codebook and the search are made, so that a set
  // nothing can be drawn from costs little memory; the check takes the
  // draw's numbering of the distinct vectors.
  Prepared prepared;
  PrepareCompactDraw(&trainingSet, Value_(ParamSize), Value_(ParamDuplicates) != 0,
                     Value_(ParamWholeSpace) != 0, &prepared.draw);
  CheckCompactDrawable(&trainingSet, &prepared.draw);
  Codebook codebook;
  CreateNewCodebook(&codebook, Value_(ParamSize), &trainingSet.Header);
  // The search takes the set's own elements where it can (laned in place);
  // the draws read the set through its accessors either way.
  PrepareLeanCompactSet(&trainingSet, &prepared.search);
  CreateSearchScratch(&prepared.search, Value_(ParamSize), &prepared.scratch);
  // Stop signals reach only this thread, which keeps the lines.
  HoldStopSignals();
  StartWorkers(threads, &prepared.pool);
  ReleaseStopSignals();
  const WorkersStopper workers{&prepared.pool};
  if (singleFile)
    RunSingleFile(&codebook, &prepared, outputName, sizeof outputName);
  else
    RunLoop(&codebook, &prepared, outputName);

  StopWorkers(&prepared.pool);
  FreeSearchScratch(&prepared.scratch);
  FreePreparedTrainingSet(&prepared.search);
  FreePreparedDraw(&prepared.draw);
  FreeCompactSet(&trainingSet);
  FreeCodebook(&codebook);
  checkmemory();
  if (Value_(ParamQuiet) > 0) OutputTime(start);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) OutputFailed("");
  RestoreConsole();
  const int stop = StopSignal();
  return stop != 0 ? 128 + stop : 0;
}
