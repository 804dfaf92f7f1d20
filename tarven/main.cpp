#include "tarven.h"

int main(int argc, char **argv) { return TarvenMain(argc, argv); }
