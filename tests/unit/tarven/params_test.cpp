// The command line: options, their values and ranges, the name arguments and
// their slots, and every error text, run in-process through the exit seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "tarven.h"

namespace {

// Runs ParseParameters in-process on table-driven command lines and compares the captured text,
// the exit, the parsed values and the file names with expected ones. A SlotLayout describes a slot
// without its buffer; Parse turns a list of them into real slots over fresh buffers. Parse then
// leaves the returned count in names_ and the names in buffers_, which the test bodies read back
// afterwards. It overwrites the values and print flags of the shared parameter table but not the
// other fields, so a test that alters a record must do so before calling it.
struct SlotLayout {
  const char *extension;
  int level;
  int kind;
  // The default lets a layout be written as extension, level and kind alone; ProgramLayout(8)
  // overrides it to test tight buffers.
  size_t size = FileNameCapacity;
};

// The layout of the program's own slots (the training set and the optional
// output), as ProgramNameSlots lays them out, over buffers of the given size.
std::vector<SlotLayout> ProgramLayout(size_t size = FileNameCapacity) {
  // One byte each is enough, because these buffers merely stand in while the slots are laid out.
  // The slots point at locals, so just the extension, level and kind are copied out. The extension
  // is copied as a pointer and must outlive this function.
  char trainingSet[1], output[1];
  FileNameSlot slots[ProgramNameSlotCount];
  ProgramNameSlots(trainingSet, sizeof trainingSet, output, sizeof output, slots);
  std::vector<SlotLayout> layout;
  for (const FileNameSlot &slot : slots)
    layout.push_back({slot.DefaultExtension, slot.OptionalLevel, slot.NameKind, size});
  return layout;
}

// Built before main runs, and used as the default slot table of Parse.
const std::vector<SlotLayout> ProgramSlots = ProgramLayout();

class CommandLine : public ParameterTableTest {
 protected:
  // Runs ParseParameters on "TARVEN" and the arguments, over slots with
  // buffers of exactly the given sizes. The table starts poisoned, so that
  // every value read afterwards was set by the run.
  RunResult Parse(const std::vector<std::string> &arguments,
                  const std::vector<SlotLayout> &layouts = ProgramSlots) {
    // Neither 12345 nor 7 is a result the tests expect, so a value or flag the parser fails to set
    // shows up as a mismatch.
    for (int i = FirstParameter; i <= LastParameter; ++i) {
      SetValue_(i, 12345);
      Parameter[i].ShallWePrint = 7;
    }
    // The strings are complete before their addresses are taken below. Adding one later could move
    // them and leave argv dangling.
    strings_ = {"TARVEN"};
    strings_.insert(strings_.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &s : strings_) argv.push_back(s.data());
    // Ends argv with a null pointer as main's argv does; the count passed to the parser,
    // strings_.size(), leaves it out.
    argv.push_back(nullptr);
    buffers_.assign(layouts.size(), {});
    // Exactly as many slots as layouts, so that a write past the last one is
    // a write past the block.
    std::vector<FileNameSlot> slots(layouts.size());
    for (size_t j = 0; j < layouts.size(); ++j) {
      // Filled with a nonzero byte, so a slot expected to be empty reads as "" if the parser
      // really wrote a terminator there.
      buffers_[j].assign(layouts[j].size, 'X');
      slots[j] = {buffers_[j].data(), layouts[j].extension, layouts[j].level, layouts[j].kind,
                  layouts[j].size};
    }
    // Stays -1 when the parser exits, since the assignment inside the lambda is then not
    // completed.
    names_ = -1;
    return RunCaptured([&] {
      names_ = ParseParameters(static_cast<int>(strings_.size()), argv.data(),
                               static_cast<int>(slots.size()), slots.data());
    });
  }
  // Reads up to the first zero byte, so call it after an accepted run and with j below the number
  // of layouts.
  std::string Name(size_t j) const { return std::string(buffers_[j].data()); }

  int names_ = -1;

 private:
  // Backs the argv pointers during a run, so it must not change while the parser works.
  std::vector<std::string> strings_;
  // One separate block per slot, in the order of the layouts and of exactly the size the slot
  // claims.
  std::vector<std::vector<char>> buffers_;
};

// Repeat("1,", 18) + "7" builds a value list whose 7 stands at position 19.
std::string Repeat(const std::string &piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The rows pin how loosely values are read: "-S5x" and "-S-5" both give 5, "-S1.9" gives 1, and
// "-O0" still switches overwriting on. Options may stand between and after names. A dot in the
// last path component, even a trailing one, keeps ".ts" from being added, while the dot in
// "old.dir/data" does not count. A 4095-character training set grows to 4098 with its extension,
// so the default buffer needs at least 4099 bytes.
TEST_F(CommandLine, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    // These are the values expected when no option is given, so a row names just what its
    // arguments change.
    int size = 256, quiet = 2, count = 0, overwrite = 0, create = 0, whole = 0, duplicates = 0;
    std::string trainingSet;
    std::string output = "";
    int names = 1;
  } cases[] = {
      {.arguments = {"-s300", "a"}, .size = 300, .trainingSet = "a.ts"},
      {.arguments = {"-S300", "a"}, .size = 300, .trainingSet = "a.ts"},
      {.arguments = {"-S512,7", "a"}, .size = 512, .trainingSet = "a.ts"},
      {.arguments = {"-S5x", "a"}, .size = 5, .trainingSet = "a.ts"},
      {.arguments = {"-S-5", "a"}, .size = 5, .trainingSet = "a.ts"},
      {.arguments = {"-S1.9", "a"}, .size = 1, .trainingSet = "a.ts"},
      {.arguments = {"-S30000", "-N1000000", "a"},
       .size = 30000,
       .count = 1000000,
       .trainingSet = "a.ts"},
      {.arguments = {"-S10", "-S20", "a"}, .size = 20, .trainingSet = "a.ts"},
      {.arguments = {"-O", "a"}, .overwrite = 1, .trainingSet = "a.ts"},
      {.arguments = {"-O0", "a"}, .overwrite = 1, .trainingSet = "a.ts"},
      {.arguments = {"-o1", "a"}, .overwrite = 1, .trainingSet = "a.ts"},
      {.arguments = {"-N0", "-Q0", "a"}, .quiet = 0, .trainingSet = "a.ts"},
      {.arguments = {"a", "-C", "out", "-d", "-W", "-Q99", "-N7"},
       .quiet = 99,
       .count = 7,
       .create = 1,
       .whole = 1,
       .duplicates = 1,
       .trainingSet = "a.ts",
       .output = "out",
       .names = 2},
      {.arguments = {"data.cb"}, .trainingSet = "data.cb"},
      {.arguments = {"name."}, .trainingSet = "name."},
      {.arguments = {"old.dir/data"}, .trainingSet = "old.dir/data.ts"},
      {.arguments = {"set", "set.cb"}, .trainingSet = "set.ts", .output = "set.cb", .names = 2},
      {.arguments = {std::string(4095, 'n')}, .trainingSet = std::string(4095, 'n') + ".ts"},
      {.arguments = {"a", std::string(4095, 'o')},
       .trainingSet = "a.ts",
       .output = std::string(4095, 'o'),
       .names = 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments[0].substr(0, 20));
    RunResult run = Parse(c.arguments);
    // Must stop here on an exit, because the name buffers may then lack the terminator that Name
    // relies on.
    ASSERT_FALSE(run.exited) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(names_, c.names);
    EXPECT_EQ(Value_(ParamSize), c.size);
    EXPECT_EQ(Value_(ParamQuiet), c.quiet);
    EXPECT_EQ(Value_(ParamCount), c.count);
    EXPECT_EQ(Value_(ParamOverwrite), c.overwrite);
    EXPECT_EQ(Value_(ParamCreateCodebook), c.create);
    EXPECT_EQ(Value_(ParamWholeSpace), c.whole);
    EXPECT_EQ(Value_(ParamDuplicates), c.duplicates);
    EXPECT_EQ(Name(0), c.trainingSet);
    EXPECT_EQ(Name(1), c.output);
    // The print flag depends on the parameter and not on what was typed: "-O" sets its value but
    // leaves its flag at 0.
    for (int i = FirstParameter; i <= LastParameter; ++i)
      EXPECT_EQ(ShallWePrint_(i), i == ParamSize || i == ParamCount ? 1 : 0) << i;
  }
}

// The expected texts also fix which error wins: with "a", "b", "c", "-x" the unknown option is
// reported, not the surplus name. An option letter is echoed in upper case, an empty first value
// reads as -1, and a number too large for 32 bits is held at 2147483647 instead of wrapping. File
// names are compared without regard to case and after the extension is added, so "a" and "A.ts"
// clash.
TEST_F(CommandLine, RefusedCommandLines) {
  const std::string tooLong(4200, 'n');
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{}, UsageScreen()},
      {{"-S10", "-O"}, UsageScreen()},
      {{"-S", "a"}, "ERROR: Unknown option -S found.\n"},
      {{"-Sx", "a"}, "ERROR: Unknown option -S found.\n"},
      {{"-x", "a"}, "ERROR: Unknown option -X found.\n"},
      {{"-", "a"}, "ERROR: Unknown option - found.\n"},
      {{"-S,5", "a"}, "ERROR: Parameter S(1) = -1 is out of range [1,30000].\n"},
      {{"-S0", "a"}, "ERROR: Parameter S(1) = 0 is out of range [1,30000].\n"},
      {{"-S30001", "a"}, "ERROR: Parameter S(1) = 30001 is out of range [1,30000].\n"},
      {{"-S99999999999999999999", "a"},
       "ERROR: Parameter S(1) = 2147483647 is out of range [1,30000].\n"},
      {{"-q100", "a"}, "ERROR: Parameter Q(1) = 100 is out of range [0,99].\n"},
      {{"-N2000000", "a"}, "ERROR: Parameter N(1) = 2000000 is out of range [0,1000000].\n"},
      {{"a", "b", "c"}, "ERROR: Too many parameters\n\n" + UsageScreen()},
      {{"a", "b", "c", "-x"}, "ERROR: Unknown option -X found.\n"},
      {{"a.ts", "A.TS"}, "ERROR: Input and output filenames should be different.\n"},
      {{"a", "A.ts"}, "ERROR: Input and output filenames should be different.\n"},
      {{tooLong}, "ERROR: File name too long: " + tooLong + "\n"},
      {{"a", tooLong}, "ERROR: File name too long: " + tooLong + "\n"},
  };
  for (const Case &c : cases) {
    // The first row has no arguments, so arguments[0] must not be touched there.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0].substr(0, 20));
    RunResult run = Parse(c.arguments);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, c.out);
    // The parser's error texts go to standard output, unlike those of RunSeed, so this stream has
    // to stay empty.
    EXPECT_EQ(run.err, "");
  }
}

// Other slot tables: mandatory and optional levels, the kinds left out of the
// sameness check, and buffers that only just hold a name.
TEST_F(CommandLine, SlotTables) {
  // Level 0 marks a mandatory slot; a slot of level L above 0 is filled when at least L optional
  // names are given.
  constexpr int32_t In = NameKindInput, Out = NameKindOutput, Free = NameKindUnchecked;
  const std::vector<SlotLayout> twoMandatory = {{"ts", 0, In}, {"cb", 0, Out}};
  // Two inputs may be the same file, so "a" and "A" are accepted here.
  const std::vector<SlotLayout> twoInputs = {{"ts", 0, In}, {"ts", 0, In}};
  // An unchecked slot is exempt even when both names come out as "a.ts".
  const std::vector<SlotLayout> unchecked = {{"ts", 0, In}, {"ts", 0, Free}};
  // Level 2 is filled only when two optional names are given.
  const std::vector<SlotLayout> levels = {{"", 0, Free},
                                          {"", 2, Free},
                                          {"", 1, Free},
                                          {"", 2, Free}};
  // One optional name but only level-2 optional slots: it has no slot.
  const std::vector<SlotLayout> noRoom = {{"", 0, Free}, {"", 2, Free}, {"", 2, Free}};
  // Eight bytes hold seven characters and the terminator. "abcd" becomes "abcd.ts" and just fits;
  // "abcde" would need nine bytes and is refused, with the name shown as typed.
  const std::vector<SlotLayout> small = ProgramLayout(8);
  struct Case {
    const std::vector<SlotLayout> *slots;
    std::vector<std::string> arguments;
    std::string out;  // empty: accepted
    // Expected text per slot, "" for one left unfilled. Over levels, "m" and "x" give one optional
    // name, so x skips the level-2 slot and lands in the level-1 slot; with x, y and z all three
    // fill in slot order.
    std::vector<std::string> names;
  } cases[] = {
      {&twoMandatory, {"a"}, "ERROR: Too few parameters\n\n" + UsageScreen(), {}},
      {&twoMandatory, {}, UsageScreen(), {}},
      {&twoMandatory, {"a", "b"}, "", {"a.ts", "b.cb"}},
      {&twoMandatory,
       {"a", "a.ts"},
       "ERROR: Input and output filenames should be different.\n",
       {}},
      {&twoInputs, {"a", "A"}, "", {"a.ts", "A.ts"}},
      {&unchecked, {"a", "a"}, "", {"a.ts", "a.ts"}},
      {&levels, {"m", "x"}, "", {"m", "", "x", ""}},
      {&levels, {"m", "x", "y", "z"}, "", {"m", "x", "y", "z"}},
      {&noRoom, {"m", "x"}, "", {"m", "", ""}},
      {&small, {"abcd", "abcdefg"}, "", {"abcd.ts", "abcdefg"}},
      {&small, {"abcde"}, "ERROR: File name too long: abcde\n", {}},
      {&small, {"abc.defg"}, "ERROR: File name too long: abc.defg\n", {}},
      {&small, {"a", "abcdefgh"}, "ERROR: File name too long: abcdefgh\n", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    RunResult run = Parse(c.arguments, *c.slots);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exited, !c.out.empty());
    if (run.exited) {
      EXPECT_EQ(run.status, 255);
      // A refused run leaves no names worth comparing.
      continue;
    }
    for (size_t j = 0; j < c.names.size(); ++j) EXPECT_EQ(Name(j), c.names[j]) << j;
  }
}

// The value text scanner, seen through a size record moved to other value
// positions (or to the bare form).
TEST_F(CommandLine, ValuePositions) {
  struct Case {
    // The comma-separated position the record reads, counted from 1, or 0 for the bare form. In
    // "-S1x2,9" the rest of the first piece is skipped, so position 2 gives 9. Position 19 is
    // still read but 20 is not, and a bare record becomes 1 even for "-S300".
    int number;
    // An empty piece reads as -1, so a minimum of -1 accepts it where 1 refuses it.
    int min;
    std::string argument;
    int size;         // when accepted
    std::string out;  // empty: accepted
  } cases[] = {
      {2, 1, "-S1,9", 9, ""},
      {2, 1, "-S1x2,9", 9, ""},
      {3, 1, "-S1,,5", 5, ""},
      {2, 1, "-S1,,5", 0, "ERROR: Parameter S(2) = -1 is out of range [1,30000].\n"},
      {2, -1, "-S1,,5", -1, ""},
      {2, 1, "-S1", 0, "ERROR: Unknown option -S found.\n"},
      {19, 1, "-S" + Repeat("1,", 18) + "7", 7, ""},
      {20, 1, "-S" + Repeat("1,", 19) + "7", 0, "ERROR: Unknown option -S found.\n"},
      {0, 1, "-S", 1, ""},
      {0, 1, "-S300", 1, ""},
      {0, 2, "-S", 0, "ERROR: Parameter S(0) = 1 is out of range [2,30000].\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument);
    // Both fields are set for each row, so no row depends on the one before.
    Parameter[ParamSize].Number = c.number;
    Parameter[ParamSize].Min = c.min;
    RunResult run = Parse({c.argument, "a"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exited, !c.out.empty());
    if (!run.exited) {
      EXPECT_EQ(Value_(ParamSize), c.size);
    }
  }
}

// A second record at position 0 of a letter that has a value record: the
// bare form and the value positions are both applied.
TEST_F(CommandLine, BareAndValueRecordsOfOneLetter) {
  // ParamQuiet keeps position 1, so in "-O5" it takes the 5 while the bare overwrite record
  // becomes 1.
  Parameter[ParamQuiet].Key = 'O';
  RunResult run = Parse({"-O5", "a"});
  ASSERT_FALSE(run.exited) << run.out;
  EXPECT_EQ(Value_(ParamOverwrite), 1);
  EXPECT_EQ(Value_(ParamQuiet), 5);
}

TEST_F(CommandLine, AccessorsReadTheTable) {
  EXPECT_STREQ(Document_(ParamSize), "Size of the codebook");
  EXPECT_EQ(Key_(ParamCount), 'N');
  EXPECT_EQ(Number_(ParamQuiet), 1);
  EXPECT_EQ(Type_(ParamDuplicates), ParameterYesNo);
  EXPECT_EQ(Min_(ParamSize), 1);
  EXPECT_EQ(Max_(ParamCount), 1000000);
  EXPECT_EQ(Default_(ParamQuiet), 2);
  EXPECT_EQ(SaveToFile_(ParamCount), 1);
  EXPECT_STREQ(NameOfValue_(ParamOverwrite, 1), "YES");
  // This record has no value names of its own, unlike ParamOverwrite, and the accessor reports
  // that as null.
  EXPECT_EQ(NameOfValue_(ParamCreateCodebook, 1), nullptr);
  // The first and last records are blank, with a space as key and text.
  for (int blank : {0, ParameterRecords - 1}) {
    EXPECT_STREQ(Document_(blank), " ");
    EXPECT_EQ(Key_(blank), ' ');
  }
}

}  // namespace
