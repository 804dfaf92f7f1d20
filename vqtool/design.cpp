// The design commands: kmeanspp draws a k-means++ start, swap improves a
// codebook by random swap until its trials or its time are spent, Escape is
// pressed or a stop signal comes, and writes the best codebook so far.
#include "vqtool.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "design.h"
#include "interfc.h"
#include "lloyd.h"
#include "random.h"
#include "study.h"

namespace {

void ReadDesignSet(const char *name, Codebook *trainingSet, char *resolved) {
  ReadVectorFileOfKind(name, TrainingSetFile, trainingSet, resolved);
  if (trainingSet->CodebookSize == 0) Fatal("ERROR: %s holds no vectors.\n", resolved);
  if (!FrequenciesAllowLloyd(trainingSet))
    Fatal(
        "ERROR: %s has a negative frequency, or a total frequency of 0 or above "
        "2147483647: its centroids are undefined.\n",
        resolved);
}

// The display of a swap run on a terminal: trials done, the error, trials
// since the last gain. Redrawn at most four times a second; taken away
// before every line on standard output and put back after it.
struct SwapDisplay {
  bool Shown = false;
  double NextRedraw = 0.0;
};

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void OpenSwapDisplay(SwapDisplay *display) {
  if (!isatty(STDERR_FILENO) || tcgetpgrp(STDERR_FILENO) != getpgrp()) return;
  SetProgressVisibility(1);
  FreezeProgressBar(0);
  OpenProgressWindow();
  display->Shown = ProgressWindowOpen() != 0;
}

void DrawSwapDisplay(SwapDisplay *display, const SwapRun *run, bool now) {
  if (!display->Shown) return;
  const double time = Seconds();
  if (!now && time < display->NextRedraw) return;
  display->NextRedraw = time + 0.25;
  if (!ProgressWindowOpen()) OpenProgressWindow();
  // Cut to the 70 columns the display blanks, as tarven's loop cuts its own.
  char label[128];
  std::snprintf(label, sizeof label, "%lld trials, error %.5g, %lld since gain, Esc stops",
                static_cast<long long>(run->Trials), run->BestError,
                static_cast<long long>(run->Trials - run->LastGain));
  label[58] = '\0';
  UpdateProgressLabel("%s", label);
}

void HideSwapDisplay(const SwapDisplay *display) {
  if (display->Shown && ProgressWindowOpen()) CloseProgressWindow();
}

}  // namespace

double ParseSeconds(const char *text) {
  int digits = 0, points = 0;
  bool plain = true;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9')
      ++digits;
    else if (*c == '.')
      ++points;
    else
      plain = false;
  }
  const double value = plain && digits > 0 && points <= 1 ? std::strtod(text, nullptr) : 0.0;
  if (!(value > 0.0 && value <= 1e7))
    Fatal(
        "ERROR: --seconds must be a number of seconds above 0 and at most 10000000, not "
        "\"%s\".\n",
        text);
  return value;
}

void KMeansPlusPlusCommand(const VqtoolArguments *arguments) {
  KMeansPlusPlusSettings settings;
  settings.Size =
      ParseWholeNumber(arguments->Positional[1], "S", SmallestCodebookSize, LargestCodebookSize);
  settings.Greedy = arguments->Plain == 0;
  const int seed = RunSeed();
  settings.Threads = RunThreads();
  char output[FileNameCapacity];
  NameOutput(arguments->Positional[2], "cb", output);
  char setName[FileNameCapacity];
  Codebook trainingSet;
  ReadDesignSet(arguments->Positional[0], &trainingSet, setName);
  CheckOutputName(output, setName, arguments->Overwrite);
  initrandom(seed);
  Codebook codebook;
  const double error = KMeansPlusPlus(&trainingSet, &settings, &codebook);
  WriteCodebook(output, &codebook, arguments->Overwrite);
  std::printf("Error = %f\n", error);
  FreeCodebook(&codebook);
  FreeCodebook(&trainingSet);
}

void SwapCommand(const VqtoolArguments *arguments) {
  const int seed = RunSeed();
  const int threads = RunThreads();
  char setName[FileNameCapacity];
  char bookName[FileNameCapacity];
  Codebook trainingSet, codebook;
  ReadDesignSet(arguments->Positional[0], &trainingSet, setName);
  ReadCodebookArgument(arguments->Positional[1], &trainingSet, &codebook, bookName, true);
  char output[FileNameCapacity];
  NameOutput(arguments->Positional[2], "cb", output);
  CheckOutputName(output, setName, 1);  // the names only; the next call checks the file
  CheckOutputName(output, bookName, arguments->Overwrite);
  // Without a limit of time the trials end the run, by default too.
  int64_t limit = arguments->Trials;
  if (limit == 0 && arguments->Seconds == 0.0) limit = DefaultSwapTrials;
  initrandom(seed);
  CatchStopSignals();
  SwapRun run;
  // Stop signals reach only this thread, which writes the codebook: it holds
  // them while its temporary file is made, so that a stop always finds it.
  HoldStopSignals();
  StartSwap(&trainingSet, &codebook, threads, &run);
  ReleaseStopSignals();
  const double end = Seconds() + arguments->Seconds;
  bool timeUp = false;
  SwapDisplay display;
  OpenSwapDisplay(&display);
  while (limit == 0 || run.Trials < limit) {
    if (SwapTrial(&run)) {
      HideSwapDisplay(&display);
      std::printf("%lld %f\n", static_cast<long long>(run.Trials), run.BestError);
      std::fflush(stdout);
      DrawSwapDisplay(&display, &run, true);
    } else {
      DrawSwapDisplay(&display, &run, false);
    }
    if (ExitRequested() || StopSignal() != 0) break;
    if (arguments->Seconds > 0.0 && Seconds() >= end) {
      timeUp = true;
      break;
    }
  }
  HideSwapDisplay(&display);
  WidenElementBytes(&run.Best);
  WriteCodebook(output, &run.Best, arguments->Overwrite);
  std::printf("Error = %f\n", run.BestError);
  if (timeUp || limit == 0 || run.Trials < limit)
    std::printf("Trials = %lld\n", static_cast<long long>(run.Trials));
  FreeSwap(&run);
  FreeCodebook(&codebook);
  FreeCodebook(&trainingSet);
}
