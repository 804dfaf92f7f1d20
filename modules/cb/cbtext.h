#pragma once
// Internal to the model and not installed.
// The records' text fields.

#include <cstring>

#include "cb.h"

// Copies text into a record's 80-character field, cut at TextLength (79)
// characters; the two may be the same field.
inline void CopyText(const char *text, char *field) {
  const size_t length = strnlen(text, TextLength);
  std::memmove(field, text, length);
  field[length] = '\0';
}
