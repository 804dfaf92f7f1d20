// The usage screen and the listings printed from the parameter table, and the
// elapsed-time line.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "capture.h"
#include "fixture.h"
#include "tarven.h"

namespace {

// Compares the text printed from the parameter table with expected strings, after changing table
// records or current values. Output passes through Printed, which captures it and fails the test
// on an exit or on anything in the error stream. The table is shared by the cases of a test, so
// the option-list test restores it after each case, and the selected-options test sets every field
// it varies anew.
class Usage : public ParameterTableTest {};

// Uses EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
std::string Printed(const std::function<void()> &print) {
  RunResult run = RunCaptured(print);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST_F(Usage, ScreenOfTheBuiltTable) { EXPECT_EQ(Printed(PrintInfo), UsageScreen()); }

// The option list follows the table: each case changes some records and
// gives the blocks of the letters it changes ("" for a letter that is gone).
TEST_F(Usage, OptionListFollowsTheTable) {
  // The map is sorted by letter, so joining its blocks gives the alphabetical order in which the
  // options are listed.
  const std::map<char, std::string> built = {{'C', OptionLines[0]}, {'D', OptionLines[1]},
                                             {'N', OptionLines[2]}, {'O', OptionLines[3]},
                                             {'Q', OptionLines[4]}, {'S', OptionLines[5]},
                                             {'W', OptionLines[6]}};
  const std::string indent = "                      ";
  const std::string enumIndent = "                            ";
  struct Case {
    const char *name;
    std::function<void()> change;
    std::map<char, std::string> blocks;
  } cases[] = {
      {"yes/no default YES",
       [] { Parameter[ParamCreateCodebook].Default = 1; },
       {{'C', "  -C               = Create codebook file (default=YES)\n"}}},
      {"integer bounds of -1",
       [] {
         // A bound or default of -1 prints as NOT DEFINED instead of a number.
         Parameter[ParamSize].Min = -1;
         Parameter[ParamSize].Default = -1;
       },
       {{'S',
         "  -Sn              = Size of the codebook (NOT DEFINED..30000, default=NOT DEFINED)\n"}}},
      {"enumeration",
       [] {
         // An enumeration gets one line per value, here 0 to 2, with the default marked. Value 2
         // has no name in this record, so its line ends after the equals sign.
         Parameter[ParamOverwrite].Type = ParameterEnumeration;
         Parameter[ParamOverwrite].Max = 2;
         Parameter[ParamOverwrite].Default = 1;
       },
       {{'O', "  -O               = Overwrite\n" + enumIndent + "0 = NO\n" + enumIndent +
                  "1 = YES (default)\n" + enumIndent + "2 = \n"}}},
      {"bare and one value record",
       [] { Parameter[ParamQuiet].Key = 'O'; },
       {{'O', "  -On              = Overwrite (default=NO)\n" + indent +
                  "n: Quiet level (0..99, default=2)\n"},
        {'Q', ""}}},
      {"two value records",
       [] {
         // The record moves to letter N as its second value, so D vanishes from the list. N has no
         // bare record, which leaves the heading without a description.
         Parameter[ParamDuplicates].Key = 'N';
         Parameter[ParamDuplicates].Number = 2;
       },
       {{'N', "  -Nn1,n2          = \n" + indent +
                  "n1: Count of codebooks to be generated (0..1000000, default=0)\n" + indent +
                  "n2: Allow duplicate codevectors (default=NO)\n"},
        {'D', ""}}},
      {"three value records",
       [] {
         // Quiet is given position 3 and count position 2, the reverse of their table order, to
         // show that the n1, n2, n3 lines follow Number.
         Parameter[ParamQuiet].Key = 'S';
         Parameter[ParamQuiet].Number = 3;
         Parameter[ParamCount].Key = 'S';
         Parameter[ParamCount].Number = 2;
       },
       {{'S', "  -Sn1,n2,n3       = \n" + indent +
                  "n1: Size of the codebook (1..30000, default=256)\n" + indent +
                  "n2: Count of codebooks to be generated (0..1000000, default=0)\n" + indent +
                  "n3: Quiet level (0..99, default=2)\n"},
        {'Q', ""},
        {'N', ""}}},
      {"four value records",
       [] {
         // The three records directly follow ParamSize, so i - ParamSize + 1 gives them positions
         // 2, 3 and 4. With four values the heading changes to the short form "[n1,n2,..n4]".
         for (int i : {ParamQuiet, ParamCount, ParamDuplicates}) {
           Parameter[i].Key = 'S';
           Parameter[i].Number = i - ParamSize + 1;
         }
       },
       {{'S', "  -S[n1,n2,..n4]   = \n" + indent +
                  "n1: Size of the codebook (1..30000, default=256)\n" + indent +
                  "n2: Quiet level (0..99, default=2)\n" + indent +
                  "n3: Count of codebooks to be generated (0..1000000, default=0)\n" + indent +
                  "n4: Allow duplicate codevectors (default=NO)\n"},
        {'Q', ""},
        {'N', ""},
        {'D', ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::map<char, std::string> blocks = built;
    // An empty block replaces the built one, so a letter that is gone adds nothing to the expected
    // text.
    for (const auto &[letter, block] : c.blocks) blocks[letter] = block;
    std::string expected;
    for (const auto &entry : blocks) expected += entry.second;
    EXPECT_EQ(Printed(PrintOptions), expected);
    // The next case builds on the unchanged table, so this case's edits must be undone first.
    RestoreTable();
  }
}

TEST_F(Usage, SelectedOptionsShowCurrentValues) {
  // No command line is parsed here, so the print flags have to be set by hand; size and count are
  // on afterwards.
  InitializePrintingConditions();
  struct Case {
    int size, count;
    bool withOverwrite;
    std::string out;
  } cases[] = {
      {300, 5, false, "Size of the codebook      = 300\nCount of codebooks to be generated = 5\n"},
      {7, -1, false,
       "Size of the codebook      = 7\nCount of codebooks to be generated = NOT DEFINED\n"},
      {7, 0, true,
       "Overwrite                 = YES\nSize of the codebook      = 7\n"
       "Count of codebooks to be generated = 0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    SetValue_(ParamSize, c.size);
    SetValue_(ParamCount, c.count);
    SetValue_(ParamOverwrite, 1);
    // Written in both directions, so the flag cannot carry over between rows. The value is 1 in
    // each row, yet the line appears just where the flag is set.
    Parameter[ParamOverwrite].ShallWePrint = c.withOverwrite ? 1 : 0;
    EXPECT_EQ(Printed(PrintSelectedOptions), c.out);
  }
}

TEST_F(Usage, ElapsedTime) {
  struct Case {
    // 3725 is 1 * 3600 + 2 * 60 + 5, printed as 1:02:05. Minutes and seconds are padded to two
    // digits; hours are not, and they do not roll over into days, so 360000 gives 100:00:00.
    long seconds;
    const char *out;
  } cases[] = {
      {0, "Time elapsed 0:00:00\n"},        {59, "Time elapsed 0:00:59\n"},
      {60, "Time elapsed 0:01:00\n"},       {3600, "Time elapsed 1:00:00\n"},
      {3725, "Time elapsed 1:02:05\n"},     {35999, "Time elapsed 9:59:59\n"},
      {360000, "Time elapsed 100:00:00\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Printed([&] { PrintElapsedTime(c.seconds); }), c.out) << c.seconds;

  // From a start time: the clock may tick once between the two readings.
  const std::time_t start = std::time(nullptr) - 3725;
  const std::string line = Printed([&] { OutputTime(start); });
  EXPECT_TRUE(line == "Time elapsed 1:02:05\n" || line == "Time elapsed 1:02:06\n") << line;
}

}  // namespace
