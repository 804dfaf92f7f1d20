// from-csv: vectors from text lines, the frequency column, the header
// values chosen for the training set, and the refusal of bad lines.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using FromCsv = VqtoolTest;

// Feeds text files to from-csv and checks the training set it writes, either by reading it back
// into a Codebook or by listing it with csv. The accepted inputs cover separators, the frequency
// column, the merging of equal vectors, and the choice of MaxValue and BytesPerElement. The
// refused ones pin the exact message and require that no output file is left. A Codebook from
// ReadBack belongs to the test, which has to free it.
TEST_F(FromCsv, LinesBecomeMergedVectorsInTheirFirstOrder) {
  std::string csv = Write("v.csv",
                          "e1,e2,freq\n"
                          "# a comment\n"
                          "\n"
                          "3,4,2\r\n"
                          "  1 , 2 ,5\n"
                          "3 4\t1\n"  // white space separates as well
                          "1,2,0");   // no line end at the end
  RunResult run = Run({"from-csv", "--freq", csv, dir.Path("v.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  Codebook ts = ReadBack(dir.Path("v.ts"));
  EXPECT_EQ(ts.BlockSizeX, 2);
  EXPECT_EQ(ts.BlockSizeY, 1);
  // The largest element is 4; the 5 in the file is a frequency and does not count.
  EXPECT_EQ(ts.MaxValue, 4);
  EXPECT_EQ(ts.BytesPerElement, 1);
  EXPECT_STREQ(ts.GenerationMethod, "2x1 vectors of v.csv");
  FreeCodebook(&ts);
  // The two 3,4 lines merge into 2 + 1 = 3 and the two 1,2 lines into 5 + 0 = 5, each vector
  // staying at the place of its first line.
  EXPECT_EQ(Run({"csv", dir.Path("v.ts")}).out, "e1,e2,freq\n3,4,3\n1,2,5\n");

  // Without --freq and a header that names one, every line counts once and
  // all numbers are elements.
  csv = Write("once.csv", "3,4,2\r\n  1 , 2 ,5\n3 4\t1\n1,2,0");
  run = Run({"from-csv", csv, dir.Path("once.ts"), "3", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Run({"csv", dir.Path("once.ts")}).out,
            "e1,e2,e3,freq\n3,4,2,1\n1,2,5,1\n3,4,1,1\n1,2,0,1\n");
}

// What csv writes, from-csv reads back into the same vectors.
TEST_F(FromCsv, ReadsWhatCsvWrites) {
  std::string set =
      WriteVectors("a.ts", 2, 2, 300, {{{0, 300, 7, 1}, 4}, {{9, 9, 9, 9}, 1}}, TrainingSetFile, 2);
  RunResult csv = Run({"csv", set});
  std::string file = Write("a.csv", csv.out);
  // The CSV text holds neither the block shape nor MaxValue, so both are passed again.
  RunResult run = Run({"from-csv", "--freq", "--max=300", file, dir.Path("b.ts"), "2", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Run({"csv", dir.Path("b.ts")}).out, csv.out);
  Codebook b = ReadBack(dir.Path("b.ts"));
  EXPECT_EQ(b.BlockSizeY, 2);
  EXPECT_EQ(b.MaxValue, 300);
  EXPECT_EQ(b.BytesPerElement, 2);
  FreeCodebook(&b);
}

// The bytes per element hold every element and MaxValue: unsigned in 1 to 3
// bytes, signed in 4 when an element is negative.
TEST_F(FromCsv, BytesPerElementAndMaxValue) {
  struct Case {
    std::string line;
    std::vector<std::string> options;
    // The cases step over the limit of each width: 255 to 256, 65535 to 65536, 16777215 to
    // 16777216. MaxValue is the largest element but not below 0, so -7,-5 gives 0. With --max=256
    // the elements 0 and 1 would fit in one byte, but MaxValue itself needs two.
    int maxValue, bytesPerElement;
  } cases[] = {
      {"0,255", {}, 255, 1},
      {"0,256", {}, 256, 2},
      {"0,65535", {}, 65535, 2},
      {"0,65536", {}, 65536, 3},
      {"16777215,1", {}, 16777215, 3},
      {"16777216,1", {}, 16777216, 4},
      {"-1,5", {}, 5, 4},
      {"-7,-5", {}, 0, 4},
      {"0,1", {"--max=255"}, 255, 1},
      {"0,1", {"--max=256"}, 256, 2},
      {"0,1", {"--max=1"}, 1, 1},
      {"2147483647,-2147483648", {}, 2147483647, 4},
  };
  for (const Case &c : cases) {
    std::string csv = Write("b.csv", c.line + "\n");
    // Each case writes the same b.ts, so -O is needed from the second one on.
    std::vector<std::string> arguments = {"-O", "from-csv", csv, dir.Path("b.ts")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult run = Run(arguments);
    ASSERT_EQ(run.status, 0) << c.line << run.err;
    Codebook ts = ReadBack(dir.Path("b.ts"));
    EXPECT_EQ(ts.MaxValue, c.maxValue) << c.line;
    EXPECT_EQ(ts.BytesPerElement, c.bytesPerElement) << c.line;
    FreeCodebook(&ts);
  }
}

TEST_F(FromCsv, BadLinesAreRefusedWithTheirPlace) {
  const std::string f = dir.Path("bad.csv");
  struct Case {
    std::string text;
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {"1,,2\n", {}, "ERROR: " + f + ", line 1: field 2 is empty.\n"},
      {"1,2,\n", {}, "ERROR: " + f + ", line 1: field 3 is empty.\n"},
      {"5,2\n,3\n", {}, "ERROR: " + f + ", line 2: field 1 is empty.\n"},
      {"5,2\n3,x\n", {}, "ERROR: " + f + ", line 2: field 2 is not a whole number.\n"},
      {"5,2\n1;2,3\n", {}, "ERROR: " + f + ", line 2: field 1 is not a whole number.\n"},
      {"5,2\n1,- 2\n", {}, "ERROR: " + f + ", line 2: 3 number(s), but line 1 has 2.\n"},
      {"x,y\n1,y\n", {}, "ERROR: " + f + ", line 2: field 2 is not a whole number.\n"},
      {"1,2147483648\n", {}, "ERROR: " + f + ", line 1: field 2 does not fit in 32 bits.\n"},
      {"-2147483649\n", {}, "ERROR: " + f + ", line 1: field 1 does not fit in 32 bits.\n"},
      {"1,99999999999999999999999\n",
       {},
       "ERROR: " + f + ", line 1: field 2 does not fit in 32 bits.\n"},
      {"1,2\n\n1,2,3\n", {}, "ERROR: " + f + ", line 3: 3 number(s), but line 1 has 2.\n"},
      {"1,2,3\n1\n", {}, "ERROR: " + f + ", line 2: 1 number(s), but line 1 has 3.\n"},
      {"1,2,-1\n", {"--freq"}, "ERROR: " + f + ", line 1: the frequency is negative (-1).\n"},
      {"5\n",
       {"--freq"},
       "ERROR: " + f + ", line 1: a line needs the elements and then the frequency.\n"},
      {"", {}, "ERROR: " + f + " holds no vectors.\n"},
      {"header\n# comment\n\n", {}, "ERROR: " + f + " holds no vectors.\n"},
      {"1,2,3\n", {"2", "2"}, "ERROR: The vectors of " + f + " have 3 elements, not 2 x 2.\n"},
      {"1,9,3\n", {"--max=8"}, "ERROR: --max=8 is below the largest element (9).\n"},
      {"1,2147483647\n2,2\n",
       {"--freq"},
       "ERROR: The total frequency (2147483649) does not fit in 32 bits.\n"},
  };
  for (const Case &c : cases) {
    WriteFileBytes(f, c.text);
    std::vector<std::string> arguments = {"from-csv", f, dir.Path("out.ts")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult run = Run(arguments);
    EXPECT_EQ(run.status, 255) << c.text;
    EXPECT_EQ(run.err, c.err) << c.text;
    // The runs go without -O, so a file left behind by one refusal would also change the message
    // of the next case.
    EXPECT_FALSE(ExistFile(dir.Path("out.ts").c_str()));
    // A refusal may leave through a trapped exit in mid-command, so open files and memory are
    // released before the next case.
    CloseOpenedFiles();
    ResetMemory();
  }
  RunResult run = Run({"from-csv", dir.Path("none.csv"), dir.Path("out.ts")});
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + dir.Path("none.csv") + "\n");
}

}  // namespace
