#include "interfc.h"

#include <cstdlib>

void ExitProcess(int status) { std::exit(status); }

void ExitDirect(int status) { std::exit(status); }
