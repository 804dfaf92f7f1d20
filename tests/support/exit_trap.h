#pragma once
// The test seam for ExitProcess and ExitDirect: instead of ending the process
// they flush the streams and throw an ExitTrapped record with the status
// and the kind of failure the modules noted for it.

struct ExitTrapped {
  int status;  // as the operating system would report it (0 to 255)
  int kind;    // the FailureKind noted last before the exit (FailureBadContent when none)
};
