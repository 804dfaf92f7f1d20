// The design calls on the engine: k-means++ starts and random swap, drawn
// from the tool's generator as vqtool draws them.
#include "codebook_design.h"

#include <pybind11/numpy.h>

#include <chrono>
#include <vector>

#include "calls.h"
#include "design.h"
#include "lloyd.h"
#include "pool.h"
#include "random.h"
#include "study.h"

namespace native {

namespace {

// Called inside CallModules, before the generator is seeded, so that a refusal is trapped there
// and leaves the generator as it was.
void RefuseUnusableFrequencies(const Codebook *trainingSet) {
  if (!FrequenciesAllowLloyd(trainingSet))
    Refuse(FailureBadContent,
           "ERROR: The training set has a negative frequency, or a total frequency of 0 or "
           "above 2147483647: its centroids are undefined.\n");
}

}  // namespace

py::tuple KMeansPlusPlusStart(const IntArray &trainingVectors, const IntArray &trainingFreq,
                              int blockX, int blockY, int maxValue, int bytesPerElement, int size,
                              int seed, bool plain, int threads) {
  // Taken from the arrays while the GIL is still held; the body below works on input without it.
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  double error = 0.0;
  const PlainRecord start = CallModules([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    RefuseUnusableFrequencies(&trainingSet);
    // Seeded under the module lock, which is held until the draws are over, so no other drawing
    // call can come between and change the result of a seed.
    initrandom(seed);
    const KMeansPlusPlusSettings settings{size, !plain, threads > 0 ? threads : RunThreads()};
    error = KMeansPlusPlus(&trainingSet, &settings, &codebook);
    // Taken before the codebook is freed; the Python tuple is built from it only after CallModules
    // has taken the GIL back.
    PlainRecord result = PlainFrom(&codebook);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  return py::make_tuple(TupleFrom(start), error);
}

py::tuple Swap(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
               int64_t trials, double seconds, int seed, int threads) {
  const TrainingInput input =
      TrainingFrom(trainingVectors, trainingFreq, blockX, blockY, maxValue, bytesPerElement);
  const auto size = static_cast<int32_t>(codevectors.shape(0));
  const int32_t *code = codevectors.data();
  // Declared outside the body, like the results below, since it is read again after the call.
  InterruptPoll poll;
  double error = 0.0;
  int64_t made = 0;
  std::vector<int64_t> gainTrials;
  std::vector<double> gainErrors;
  const PlainRecord best = CallModules([&] {
    Codebook trainingSet, codebook;
    BuildTrainingSet(input, &trainingSet);
    RefuseUnusableFrequencies(&trainingSet);
    BuildCodebook(code, size, &trainingSet, &codebook);
    initrandom(seed);
    SwapRun run;
    StartSwap(&trainingSet, &codebook, threads > 0 ? threads : RunThreads(), &run);
    // Declared after run, so it is destroyed before run, also when a trial throws.
    const WorkersStopper stopper{&run.Lloyd.Pool};
    // Without a limit of time the trials end the run, by default too.
    if (trials == 0 && seconds == 0.0) trials = DefaultSwapTrials;
    // With seconds 0 this moment has already come, which is why the loop tests seconds > 0 before
    // it compares the clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The count is tested before a trial, the signal and the clock after it: with trials 0 and
    // seconds 0.001 one trial is still made.
    while (trials == 0 || run.Trials < trials) {
      // Both lists grow together, so entry i of each describes the same gain.
      if (SwapTrial(&run)) {
        gainTrials.push_back(run.Trials);
        gainErrors.push_back(run.BestError);
      }
      // Leaves the loop instead of throwing, so that the best codebook so far is still returned.
      if (PollInterrupt(&poll)) break;
      if (seconds > 0.0 && std::chrono::steady_clock::now() >= end) break;
    }
    error = run.BestError;
    made = run.Trials;
    PlainRecord result = PlainFrom(&run.Best);
    FreeSwap(&run);
    FreeCodebook(&codebook);
    FreeCodebook(&trainingSet);
    return result;
  });
  // The poll left the handler's exception set, and returning a value to Python with an error set
  // would itself be an error.
  if (poll.Interrupted) PyErr_Clear();
  return py::make_tuple(TupleFrom(best), error, made,
                        py::array_t<int64_t>(gainTrials.size(), gainTrials.data()),
                        py::array_t<double>(gainErrors.size(), gainErrors.data()),
                        poll.Interrupted);
}

}  // namespace native
