// TARVEN_SEED: accepted values seed the run, everything else is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "capture.h"
#include "study.h"

namespace {

// Puts different texts into the TARVEN_SEED environment variable and checks what RunSeed makes of
// them, with TearDown clearing the variable so that no value reaches a later test.
class SeedTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("TARVEN_SEED"); }
};

TEST_F(SeedTest, UnsetMeansTheClock) {
  unsetenv("TARVEN_SEED");
  EXPECT_EQ(RunSeed(), 0);
}

TEST_F(SeedTest, AcceptsTheWholeRange) {
  for (const char *text : {"1", "42", "0042", "2147483647"}) {
    setenv("TARVEN_SEED", text, 1);
    // atoi reads decimal, so "0042" must give 42 and not 34, its value as an octal number.
    EXPECT_EQ(RunSeed(), std::atoi(text)) << text;
  }
}

TEST_F(SeedTest, RefusesEverythingElse) {
  // 2147483648 is one above the largest accepted value and the twenty-digit text exceeds even 64
  // bits, so neither may wrap around into the range.
  for (const char *text : {"", "0", "-1", "+5", " 5", "5 ", "2147483648", "99999999999999999999",
                           "0x10", "12a", "1.0"}) {
    setenv("TARVEN_SEED", text, 1);
    const RunResult result = RunCaptured([] { (void)RunSeed(); });
    EXPECT_TRUE(result.exited) << text;
    EXPECT_EQ(result.status, 255) << text;
    EXPECT_EQ(result.err, std::string("ERROR: TARVEN_SEED must be a whole number from 1 to "
                                      "2147483647: ") +
                              text + "\n");
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
