#pragma once
// The fixture of every test that takes counted memory: both allocation
// counters and the test heap are back at their start before and after each
// test, so a block left by a trapped exit never reaches the next one. Header
// only, for the GoogleTest programs: the testsupport library needs no gtest.

#include <gtest/gtest.h>

#include "test_heap.h"

class CountedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMemory(); }
  void TearDown() override { ResetMemory(); }
};
