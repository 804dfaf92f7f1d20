#pragma once
// Internal to the module and not installed.
// Counted allocation for the module's sources: every request names the module
// and the line of the call, which the out-of-memory message reports.

#include <cstdint>
#include <cstring>

#include "memctrl.h"

// count elements of type; never returns on failure.
#define CB_ALLOCATE(type, count) AllocateArray<type>((count), "../modules/cb", __LINE__)

// A counted copy of text (released with deallocate).
#define CB_DUPLICATE_TEXT(text) CbDuplicateText((text), __LINE__)

inline char *CbDuplicateText(const char *text, int line) {
  size_t length = std::strlen(text);
  char *copy = AllocateArray<char>(static_cast<int64_t>(length) + 1, "../modules/cb", line);
  std::memcpy(copy, text, length + 1);
  return copy;
}
