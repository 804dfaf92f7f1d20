// The research calls on the engine: nearest codevectors, random codebooks
// drawn and measured as the tools draw and measure them, the best of many
// and refinement, with Ctrl-C looked for between codebooks and iterations.
#include "research.h"

#include <vector>

#include "calls.h"
#include "design.h"
#include "lloyd.h"
#include "random.h"
#include "study.h"

namespace native {

namespace {

// The engine's settings for the draws of a call; threads 0 means what the
// tool takes (TARVEN_THREADS, else the CPUs the process may run on), read
// when the draws start.
BestCodebookSettings DrawSettings(int size, int64_t count, bool duplicates, bool wholeSpace,
                                  int threads) {
  BestCodebookSettings settings;
  settings.Size = size;
  // The count is narrowed to 32 bits, so callers must pass one that fits. They size their error
  // arrays from the same count before it is narrowed.
  settings.Count = static_cast<int32_t>(count);
  settings.Duplicates = duplicates;
  settings.WholeSpace = wholeSpace;
  settings.Threads = threads;
  return settings;
}

// Draws whose errors go to errors, stopped by Ctrl-C through poll.
DrawWatch InterruptibleDraws(double *errors, InterruptPoll *poll) {
  // The watch only borrows both pointers: the errors need room for one value per draw, and the
  // array and the poll must both outlive the draws.
  DrawWatch watch;
  watch.Errors = errors;
  watch.Stop = StopWhenInterrupted;
  watch.Context = poll;
  return watch;
}

}  // namespace

py::array_t<double> RandomErrors(const IntArray &trainingVectors, const IntArray &trainingFreq,
                                 int blockX, int blockY, int maxValue, int bytesPerElement,
                                 int size, int64_t count, int seed, bool duplicates,
                                 bool wholeSpace, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  // Creating a numpy array needs the GIL, so it is made before the call into the modules, which
  // gets only its raw memory to write the errors to.
  py::array_t<double> errors(static_cast<py::ssize_t>(count));
  InterruptPoll poll;
  const DrawWatch watch = InterruptibleDraws(errors.mutable_data(), &poll);
  CallModules([&] {
    const BestCodebookSettings settings =
        DrawSettings(size, count, duplicates, wholeSpace, threads);
    // Seeding comes before any draw, so that the same seed and arguments start from the same
    // random state.
    initrandom(seed);
    Codebook trainingSet;
    BuildTrainingSet(input, &trainingSet);
    (void)MeasureRandomCodebooks(&trainingSet, &settings, &watch);
    FreeCodebook(&trainingSet);
  });
  // Draws stopped by Ctrl-C may leave part of the array unfilled, so this check has to stand
  // before the return that would hand it out. It also comes after the training set is freed.
  EndIfInterrupted(poll);
  return errors;
}

py::tuple RandomCodebook(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                         int blockY, int maxValue, int bytesPerElement, int size, int seed,
                         bool duplicates, bool wholeSpace) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  // A single draw takes no watch, so unlike the calls that draw many codebooks this one does not
  // look for Ctrl-C.
  const PlainRecord plain = CallModules([&] {
    initrandom(seed);
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    DrawOneCodebook(&trainingSet, size, duplicates, wholeSpace, &codebook);
    // Copied into plain data while the codebook still exists; the Python tuple is built from that
    // copy once the call is over.
    PlainRecord result = PlainFrom(&codebook);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  return TupleFrom(plain);
}

py::tuple Best(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, int size, int64_t count, int seed,
               bool duplicates, bool wholeSpace, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  py::array_t<double> errors(static_cast<py::ssize_t>(count));
  InterruptPoll poll;
  const DrawWatch watch = InterruptibleDraws(errors.mutable_data(), &poll);
  const PlainRecord plain = CallModules([&] {
    const BestCodebookSettings settings =
        DrawSettings(size, count, duplicates, wholeSpace, threads);
    initrandom(seed);
    Codebook trainingSet, best;
    BuildTrainingSet(input, &trainingSet);
    BestCodebookResult result;
    // The kept codebook comes back in best, while the errors reach the numpy array through the
    // watch.
    DrawBestCodebook(&trainingSet, &settings, &best, &result, &watch);
    PlainRecord kept = PlainFrom(&best);
    FreeCodebook(&best);
    FreeCodebook(&trainingSet);
    return kept;
  });
  EndIfInterrupted(poll);
  return py::make_tuple(TupleFrom(plain), errors);
}

py::tuple Refine(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                 int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
                 int32_t iterations) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  // The number of rows sets the codebook's size. Each row must be as long as a training vector,
  // because BuildCodebook steps through the data by the training set's vector length.
  const auto size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  InterruptPoll poll;
  // A plain vector can grow inside the callback without touching a Python object, and it ends up
  // with exactly as many entries as errors were reported.
  std::vector<double> errors;
  // Both callbacks take one context: the errors, and the poll beside them.
  struct Seen {
    std::vector<double> *errors;
    InterruptPoll *poll;
  } seen{&errors, &poll};
  LloydWatch watch;
  // The callbacks capture nothing and reach their data through context, which lets them convert to
  // plain function pointers. Since context points to seen, seen has to live until the refinement
  // returns.
  watch.Iteration = [](void *context, int32_t, double error) {
    static_cast<Seen *>(context)->errors->push_back(error);
  };
  watch.Stop = [](void *context) { return PollInterrupt(static_cast<Seen *>(context)->poll); };
  watch.Context = &seen;
  const PlainRecord plain = CallBeside([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    // BuildTrainingSet already refuses running sums outside 32 bits, but negative frequencies can
    // pass it: 5 and -2 total 3 and are caught only here. A centroid is a mean weighted by
    // frequency, so a total of 0 would leave nothing to divide by.
    if (!FrequenciesAllowLloyd(&trainingSet))
      Refuse(FailureBadContent,
             "ERROR: The training set has a negative frequency, or a total frequency of 0 or "
             "above 2147483647: its centroids are undefined.\n");
    // The codevectors are copied into a record of their own, which the refinement then changes in
    // place; the caller's array stays as it was.
    BuildCodebook(code, size, &trainingSet, &codebook);
    (void)FastRefineCodebook(&trainingSet, &codebook, iterations, RunThreads(), &watch);
    PlainRecord result = PlainFrom(&codebook);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  EndIfInterrupted(poll);
  // Given no base object, the array copies the values, so the local vector may go away afterwards.
  return py::make_tuple(TupleFrom(plain), py::array_t<double>(errors.size(), errors.data()));
}

}  // namespace native
