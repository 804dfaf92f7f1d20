#pragma once
// Shared by the tool's unit tests: a fixture that keeps the parameter table
// as built and the usage screen of that table, written out in full.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "counted_fixture.h"
#include "tarven.h"

// Tests may change any record; the table is put back afterwards, so that a
// changed record never leaks into the next test.
class ParameterTableTest : public CountedMemoryTest {
 protected:
  void SetUp() override {
    CountedMemoryTest::SetUp();
    std::copy(std::begin(Parameter), std::end(Parameter), std::begin(saved_));
    SetDefaultValuesForParameters();
  }
  void TearDown() override {
    RestoreTable();
    CountedMemoryTest::TearDown();
  }
  // The table as built, with its defaults.
  void RestoreTable() {
    std::copy(std::begin(saved_), std::end(saved_), std::begin(Parameter));
    SetDefaultValuesForParameters();
  }

 private:
  ParameterRecord saved_[ParameterRecords];
};

// One line per option letter, as the option list prints it.
inline const char *const OptionLines[] = {
    "  -C               = Create codebook file (default=NO)\n",
    "  -D               = Allow duplicate codevectors (default=NO)\n",
    "  -Nn              = Count of codebooks to be generated (0..1000000, default=0)\n",
    "  -O               = Overwrite (default=NO)\n",
    "  -Qn              = Quiet level (0..99, default=2)\n",
    "  -Sn              = Size of the codebook (1..30000, default=256)\n",
    "  -W               = Use whole vector space (default=NO)\n",
};

inline std::string UsageScreen(const std::string &optionList) {
  return "\n"
         "TARVEN version 0.28          26.11.97\n"
         "This program generates random codebooks from given training\n"
         "set file and calculates the average error for each codebook.\n"
         "This program can also be used for generating a single random codebook file.\n"
         "\n"
         "Usage: TARVEN [-option] <TSfile> [outputfile]\n"
         "\n"
         "  Options:\n" +
         optionList +
         "\n"
         "                                             TARVEN developers  1997-2026\n";
}

inline std::string UsageScreen() {
  std::string list;
  for (const char *line : OptionLines) list += line;
  return UsageScreen(list);
}
