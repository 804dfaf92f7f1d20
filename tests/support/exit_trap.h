#pragma once
// The test seam for ExitProcess and ExitDirect: instead of ending the process
// they flush the streams and throw an ExitTrapped record with the status.

struct ExitTrapped {
  int status;  // as the operating system would report it (0 to 255)
};
