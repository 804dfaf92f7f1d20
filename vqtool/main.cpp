// The vqtool program: its main only forwards to VqtoolMain.
#include "vqtool.h"

int main(int argc, char **argv) { return VqtoolMain(argc, argv); }
