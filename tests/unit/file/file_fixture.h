#pragma once
// Shared helpers of the file module tests: a fixture that resets the test
// heap, and streams over in-memory bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "counted_fixture.h"
#include "test_heap.h"

class FileTest : public CountedMemoryTest {};

// A temporary stream holding bytes, positioned at its start.
inline std::FILE *StreamWith(const std::string &bytes) {
  std::FILE *file = std::tmpfile();
  if (file == nullptr) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  return file;
}

// Everything the stream holds, from its start.
inline std::string StreamBytes(std::FILE *file) {
  std::fflush(file);
  std::rewind(file);
  std::string bytes;
  int c;
  while ((c = std::getc(file)) != EOF) bytes.push_back(static_cast<char>(c));
  return bytes;
}
