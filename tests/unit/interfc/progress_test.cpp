// Tests of the progress display on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "interfc.h"

namespace {

const std::string Back(12, '\b');
const std::string Blank = "\r" + std::string(70, ' ') + "\r";
const std::string Field(12, ' ');

// The display's flags are process-wide, so one test walks through its states.
TEST(Progress, DisplayBytes) {
  // Closed and visible: labels print nothing, field updates print.
  RunResult run = RunCaptured([] {
    EXPECT_EQ(UpdateProgressLabel("label"), 0);
    UpdateProgressBar(5, 8);
    UpdateProgressBar(0, 10);
    UpdateProgressBar(15, 10);
    UpdateProgressBar(1, 0);
  });
  EXPECT_EQ(run.err, Back + " 62 % done  " + Back + "  0 % done  " + Back + "150 % done  ");

  // Open: a label blanks the line, the fancy field spins through - \ | /.
  int labelLength = 0;
  run = RunCaptured([&] {
    OpenProgressWindow();
    labelLength = UpdateProgressLabel("Step %d", 1);
    UpdateFancyProgressBar(1, 4);
    UpdateFancyProgressBar(0, 4);
    UpdateFancyProgressBar(2, 4);
    UpdateFancyProgressBar(3, 0);
    UpdateFancyProgressBar(3, 4);
    UpdateFancyProgressBar(4, 4);
    UpdateFancyProgressBar(4, 4);
    CloseProgressWindow();
  });
  EXPECT_EQ(labelLength, 6);
  EXPECT_EQ(run.err, Blank + "Step 1" + Field + Back + "-) 25 % done" + Back + " wait ...     " +
                         Back + "\\) 50 % done" + Back + " stage complete" + Back + "|) 75 % done" +
                         Back + "/)100 % done" + Back + "-)100 % done" + Blank + Field + "\r");

  // Frozen: no field updates until thawed.
  run = RunCaptured([] {
    EXPECT_EQ(FreezeProgressBar(1), 1);
    UpdateProgressBar(1, 2);
    UpdateFancyProgressBar(1, 2);
    EXPECT_EQ(FreezeProgressBar(0), 0);
    UpdateProgressBar(1, 2);
  });
  EXPECT_EQ(run.err, Back + " 50 % done  ");

  // Hidden before opening: nothing opens and nothing prints.
  run = RunCaptured([] {
    SetProgressVisibility(0);
    OpenProgressWindow();
    EXPECT_EQ(UpdateProgressLabel("x"), 0);
    UpdateProgressBar(1, 2);
    CloseProgressWindow();
    SetProgressVisibility(1);
  });
  EXPECT_EQ(run.err, "");

  // Hidden while open: labels still print, fields do not, close prints nothing.
  run = RunCaptured([] {
    OpenProgressWindow();
    SetProgressVisibility(0);
    UpdateProgressLabel("y");
    UpdateProgressBar(1, 2);
    CloseProgressWindow();
    SetProgressVisibility(1);
    EXPECT_EQ(UpdateProgressLabel("z"), 0);  // closed now
  });
  EXPECT_EQ(run.err, Blank + "y" + Field);

  // Large counts: the percentage is formed in 64 bits.
  run = RunCaptured([] { UpdateProgressBar(2000000000, 2000000000); });
  EXPECT_EQ(run.err, Back + "100 % done  ");

  // The spinner field: only while open, turning on from where the fancy
  // field left the shared phase (\ | / - \).
  run = RunCaptured([] {
    UpdateProgressSpinner();
    OpenProgressWindow();
    EXPECT_EQ(ProgressWindowOpen(), 1);
    for (int i = 0; i < 5; ++i) UpdateProgressSpinner();
    CloseProgressWindow();
    EXPECT_EQ(ProgressWindowOpen(), 0);
  });
  EXPECT_EQ(run.err, Back + "  running \\ " + Back + "  running | " + Back + "  running / " + Back +
                         "  running - " + Back + "  running \\ " + Blank + Field + "\r");

  // An error message closes an open display first, so that it starts on a
  // clean line; closed, it is written as it is.
  run = RunCaptured([] {
    OpenProgressWindow();
    UpdateProgressLabel("busy");
    ErrorMessage("ERROR: %s\n", "x");
    EXPECT_EQ(ProgressWindowOpen(), 0);
    ErrorMessage("ERROR: %s\n", "y");
  });
  EXPECT_EQ(run.err, Blank + "busy" + Field + Blank + Field + "\rERROR: x\nERROR: y\n");
}

}  // namespace
