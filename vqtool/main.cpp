// The vqtool program: a stop signal ends it at once, removing a file it was
// writing; everything else is VqtoolMain's.
#include "interfc.h"
#include "vqtool.h"

int main(int argc, char **argv) {
  EndOnStopSignals();
  return VqtoolMain(argc, argv);
}
