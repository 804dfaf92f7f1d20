// The research commands: error measures a codebook on a training set, best
// keeps the best of many random codebooks, refine improves a codebook by the
// generalised Lloyd algorithm.
#include "vqtool.h"

#include <cmath>

#include "design.h"
#include "interfc.h"
#include "lloyd.h"
#include "memctrl.h"
#include "random.h"
#include "study.h"

namespace {

// The training set named by an argument, held compactly; one without
// vectors ends the run.
void ReadTrainingSetArgument(const char *name, CompactSet *trainingSet, char *resolved) {
  ReadCompactFileOfKind(name, TrainingSetFile, trainingSet, resolved);
  if (trainingSet->Count == 0) Fatal("ERROR: %s holds no vectors.\n", resolved);
}

// The training set (held compactly) and the codebook (as records) named by
// the first two arguments.
struct SetAndCodebook {
  CompactSet TrainingSet;
  Codebook Book;
  char SetName[FileNameCapacity];
  char BookName[FileNameCapacity];
};

void ReadSetAndCodebook(const VqtoolArguments *arguments, SetAndCodebook *files,
                        bool sameMaxValue) {
  ReadTrainingSetArgument(arguments->Positional[0], &files->TrainingSet, files->SetName);
  ReadCodebookArgument(arguments->Positional[1], &files->TrainingSet.Header, &files->Book,
                       files->BookName, sameMaxValue);
}

}  // namespace

void ReadCodebookArgument(const char *name, const Codebook *trainingSet, Codebook *codebook,
                          char *resolved, bool sameMaxValue) {
  ReadVectorFileOfKind(name, CodebookFile, codebook, resolved);
  if (codebook->CodebookSize == 0) Fatal("ERROR: %s holds no vectors.\n", resolved);
  if (codebook->BlockSizeX != trainingSet->BlockSizeX ||
      codebook->BlockSizeY != trainingSet->BlockSizeY)
    Fatal("ERROR: %s holds %dx%d blocks, the training set %dx%d blocks.\n", resolved,
          codebook->BlockSizeX, codebook->BlockSizeY, trainingSet->BlockSizeX,
          trainingSet->BlockSizeY);
  if (codebook->MaxValue == trainingSet->MaxValue) return;
  if (sameMaxValue)
    Fatal("ERROR: %s has MaxValue %d, the training set %d.\n", resolved, codebook->MaxValue,
          trainingSet->MaxValue);
  ErrorMessage(
      "NOTE: %s has MaxValue %d, the training set %d; MaxValue plays no part in the error "
      "(the PSNR takes the training set's).\n",
      resolved, codebook->MaxValue, trainingSet->MaxValue);
}

void ErrorCommand(const VqtoolArguments *arguments) {
  const int threads = RunThreads();
  SetAndCodebook files;
  // The error is of the vectors alone: a codebook of another MaxValue (a
  // set that went through CSV has its largest value there) is measured.
  ReadSetAndCodebook(arguments, &files, false);
  CompactSet &trainingSet = files.TrainingSet;
  Codebook &codebook = files.Book;
  const char *setName = files.SetName;
  const int32_t maxValue = trainingSet.Header.MaxValue;
  if (arguments->Psnr && maxValue < 1)
    Fatal("ERROR: %s has MaxValue %d: no peak value for the PSNR.\n", setName, maxValue);
  const double error = CompactCodebookMeanError(&trainingSet, &codebook, threads);
  std::printf("%f\n", error);
  if (arguments->Psnr) PrintPsnr(stdout, error, maxValue);
  FreeCodebook(&codebook);
  FreeCompactSet(&trainingSet);
}

void PrintPsnr(std::FILE *stream, double meanSquaredError, int32_t peak) {
  const double square = static_cast<double>(peak) * peak;
  std::fprintf(stream, "PSNR %.4f dB\n", 10.0 * std::log10(square / meanSquaredError));
}

void BestCommand(const VqtoolArguments *arguments) {
  BestCodebookSettings settings;
  settings.Size =
      ParseWholeNumber(arguments->Positional[1], "S", SmallestCodebookSize, LargestCodebookSize);
  settings.Count = ParseWholeNumber(arguments->Positional[2], "N", 1, 1000000);
  settings.Duplicates = arguments->Duplicates != 0;
  settings.WholeSpace = arguments->WholeSpace != 0;
  // Both settings are refused, when bad, before the training set is read.
  const int seed = RunSeed();
  settings.Threads = RunThreads();
  char output[FileNameCapacity];
  NameOutput(arguments->Positional[3], "cb", output);
  char setName[FileNameCapacity];
  CompactSet trainingSet;
  ReadTrainingSetArgument(arguments->Positional[0], &trainingSet, setName);
  CheckOutputName(output, setName, arguments->Overwrite);
  initrandom(seed);
  Codebook best;
  BestCodebookResult result;
  DrawBestCompactCodebook(&trainingSet, &settings, &best, &result);
  WriteCodebook(output, &best, arguments->Overwrite);
  std::printf("Error = %f\nNumber = %d\n", result.Error, result.Number);
  FreeCodebook(&best);
  FreeCompactSet(&trainingSet);
}

// ---- refine ----

namespace {

// Prints a line per iteration.
void PrintIteration(void * /*context*/, int32_t iteration, double error) {
  std::printf("%d %f\n", iteration, error);
}

}  // namespace

void WidenElementBytes(Codebook *codebook) {
  int64_t smallest = 0;
  int64_t largest = 0;
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    for (int k = 0; k < VectorLength(codebook); ++k) {
      const VectorElement value = codebook->Book[i].Vector[k];
      if (value < smallest) smallest = value;
      if (value > largest) largest = value;
    }
  }
  const int needed = BytesForValues(smallest, largest);
  if (needed > codebook->BytesPerElement) codebook->BytesPerElement = needed;
}

namespace {

// Training sets up to this many vectors are refined by the fast iteration,
// on records built from the compact form and on threads; larger ones by the
// run on the compact form itself, whose memory stays within 3 x the file +
// 32 MiB (the records and the fast iteration's own tables take about 190
// bytes a vector, 32 MiB of room at 4 x 4 elements up to about 250,000).
// Both give the same codebook, lines and result.
constexpr int32_t FastRefineLargest = 100000;

}  // namespace

void RefineCommand(const VqtoolArguments *arguments) {
  // TARVEN_THREADS is refused when bad, as by every command.
  const int threads = RunThreads();
  SetAndCodebook files;
  ReadSetAndCodebook(arguments, &files, true);
  CompactSet &trainingSet = files.TrainingSet;
  Codebook &codebook = files.Book;
  const char *setName = files.SetName;
  const char *bookName = files.BookName;
  char output[FileNameCapacity];
  NameOutput(arguments->Positional[2], "cb", output);
  CheckOutputName(output, setName, 1);  // the names only; the next call checks the file
  CheckOutputName(output, bookName, arguments->Overwrite);
  if (!CompactFrequenciesAllowLloyd(&trainingSet))
    Fatal(
        "ERROR: %s has a negative frequency, or a total frequency of 0 or above "
        "2147483647: its centroids are undefined.\n",
        setName);

  // Iterates until no vector moves, the limit (0: none) is reached or the
  // error stalls, printing a line per iteration (only the last one when
  // quiet). The codebook ends as the last one whose error did not rise.
  LloydWatch lines;
  if (arguments->Quiet == 0) lines.Iteration = PrintIteration;
  LloydResult run;
  if (trainingSet.Count <= FastRefineLargest) {
    Codebook records;
    BuildRecords(&trainingSet, &records);
    FreeCompactSet(&trainingSet);
    run = FastRefineCodebook(&records, &codebook, arguments->Iterations, threads, &lines);
    FreeCodebook(&records);
  } else {
    run = RefineCompactCodebook(&trainingSet, &codebook, arguments->Iterations, &lines);
  }
  if (arguments->Quiet != 0) std::printf("%d %f\n", run.Iterations, run.Error);

  WidenElementBytes(&codebook);
  WriteCodebook(output, &codebook, arguments->Overwrite);
  FreeCodebook(&codebook);
  FreeCompactSet(&trainingSet);
}
