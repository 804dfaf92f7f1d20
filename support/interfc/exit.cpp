// The process exits, alone so that tests can link a trap in their place.
#include "interfc.h"

#include <cstdlib>

void ExitProcess(int status) { std::exit(status); }

void ExitDirect(int status) { std::exit(status); }
