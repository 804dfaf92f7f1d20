// The tool's entry point: the whole run is TarvenMain.
#include "tarven.h"

int main(int argc, char **argv) { return TarvenMain(argc, argv); }
