// Drives the progress display the way a long computation would, for the
// terminal test: a label, field updates, a second label, then the close.
#include <unistd.h>

#include "interfc.h"

int main() {
  OpenProgressWindow();
  UpdateProgressLabel("Reading vectors");
  for (int done = 0; done <= 200; done += 50) UpdateProgressBar(done, 200);
  UpdateProgressLabel("Clustering");
  UpdateFancyProgressBar(0, 8);
  for (int done = 1; done <= 5; ++done) UpdateFancyProgressBar(done, 8);
  write(STDERR_FILENO, "#", 1);  // marks the end of the open display for the test
  CloseProgressWindow();
  return 0;
}
