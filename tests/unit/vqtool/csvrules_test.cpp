// from-csv on files as other programs write them: headers (named, repeated,
// counting the columns, declared), numbers in floating point, pandas' index
// column, codebooks, and output names without an extension.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using CsvRules = VqtoolTest;

// Each file must give the vectors and frequencies csv prints, and the note
// (or nothing) on standard error.
TEST_F(CsvRules, HeadersAndNumberFormats) {
  const std::string f = dir.Path("in.csv");
  const std::string note = "NOTE: " + f +
                           ", line 1 counts the columns; it is taken as a header (give "
                           "--no-header if it is data).\n";
  struct Case {
    std::string text;
    std::vector<std::string> options;
    std::string csv, err;
  } cases[] = {
      // A named frequency column, in any case and place, without --freq.
      {"e1,e2,freq\n3,4,2\n1,2,5\n", {}, "e1,e2,freq\n3,4,2\n1,2,5\n", ""},
      {"Weight,x,y\n2,3,4\n", {}, "e1,e2,freq\n3,4,2\n", ""},
      {"x,\"COUNT\",y\n3,7,4\n", {}, "e1,e2,freq\n3,4,7\n", ""},
      {"a,frequency\n3,4\n", {}, "e1,freq\n3,4\n", ""},
      // A header that names no frequency: every number an element.
      {"x,y\n3,4\n", {}, "e1,e2,freq\n3,4,1\n", ""},
      // Files joined with cat: the repeated header is skipped.
      {"e1,e2,freq\n3,4,2\ne1,e2,freq\n3,4,1\n1,1,1\n", {}, "e1,e2,freq\n3,4,3\n1,1,1\n", ""},
      // pandas' header of column numbers above other values: a note.
      {"0,1,2\n10,20,30\n10,20,30\n", {}, "e1,e2,e3,freq\n10,20,30,2\n", note},
      {"1,2\n7,8\n", {}, "e1,e2,freq\n7,8,1\n", note},
      // The same line alone, or repeated, or above a line of another width, is data.
      {"0,1,2\n", {}, "e1,e2,e3,freq\n0,1,2,1\n", ""},
      {"0,1,2\n0,1,2\n", {}, "e1,e2,e3,freq\n0,1,2,2\n", ""},
      {"1,2,3\n4,5\n", {}, "", "ERROR: " + f + ", line 2: 2 number(s), but line 1 has 3.\n"},
      // numpy writes floating point, pandas' column numbers never are.
      {"1.000000000000000000e+00,2.000000000000000000e+00\n3e0,4e0\n",
       {},
       "e1,e2,freq\n1,2,1\n3,4,1\n",
       ""},
      {"0,1,2\n", {"--header"}, "", "ERROR: " + f + " holds no vectors.\n"},
      {"0,1\n5,6\n", {"--no-header"}, "e1,e2,freq\n0,1,1\n5,6,1\n", ""},
      {"3,4\n5,6\n", {"--header"}, "e1,e2,freq\n5,6,1\n", ""},
      {"x,y\n5,6\n",
       {"--no-header"},
       "",
       "ERROR: " + f + ", line 1: field 1 is not a whole number.\n"},
      // numpy's default "%.18e" and other forms of whole values.
      {"1.000000000000000000e+02,2.550000000000000000e+02\n-0.0,3e0\n5.,+7\n",
       {},
       "e1,e2,freq\n100,255,1\n0,3,1\n5,7,1\n",
       ""},
      {"1.5e1,2500e-2\n", {}, "e1,e2,freq\n15,25,1\n", ""},
      {"2.147483647e9\n", {}, "e1,freq\n2147483647,1\n", ""},
      {"1,2.5\n",
       {},
       "",
       "ERROR: " + f +
           ", line 1: field 2 (2.5) has a fraction; vectors are whole numbers: "
           "round them first, or write them so (numpy: fmt=\"%d\").\n"},
      {"1.000000000000000001e+02\n",
       {},
       "",
       "ERROR: " + f +
           ", line 1: field 1 (1.000000000000000001e+02) has a fraction; vectors are "
           "whole numbers: round them first, or write them so (numpy: fmt=\"%d\").\n"},
      {"2.147483648e9\n", {}, "", "ERROR: " + f + ", line 1: field 1 does not fit in 32 bits.\n"},
      {"-2147483648.0,0.000000000000000000000000000000000000007e39\n",
       {},
       "e1,e2,freq\n-2147483648,7,1\n",
       ""},
      {"1.0000000000000000000000000000000000001\n",
       {},
       "",
       "ERROR: " + f +
           ", line 1: field 1 (1.0000000000000000000000000000000000001) has a fraction; "
           "vectors are whole numbers: round them first, or write them so (numpy: "
           "fmt=\"%d\").\n"},
      {"1e400\n", {}, "", "ERROR: " + f + ", line 1: field 1 does not fit in 32 bits.\n"},
      {"5,6\n1e,2\n", {}, "", "ERROR: " + f + ", line 2: field 1 is not a whole number.\n"},
      // pandas' index column, named or not.
      {",e1,e2\n0,3,4\n",
       {},
       "",
       "ERROR: " + f +
           ", line 1: the first column has no name, as pandas writes its index; "
           "write the file with index=False (df.to_csv(name, index=False)).\n"},
      {",0,1\n0,3,4\n",
       {},
       "",
       "ERROR: " + f +
           ", line 1: the first column has no name, as pandas writes its index; "
           "write the file with index=False (df.to_csv(name, index=False)).\n"},
      // The frequency column given twice over.
      {"freq,count\n1,2\n",
       {},
       "",
       "ERROR: " + f + ", line 1: columns 1 and 2 both name a frequency.\n"},
      {"freq,x\n1,2\n",
       {"--freq"},
       "",
       "ERROR: " + f +
           ": --freq takes the last column, but the header names column 1 as the "
           "frequency.\n"},
      {"x,y,freq\n1,2\n",
       {},
       "",
       "ERROR: " + f + ", line 2: a line needs the elements and then the frequency.\n"},
  };
  for (const Case &c : cases) {
    WriteFileBytes(f, c.text);
    std::vector<std::string> arguments = {"-O", "from-csv", f, dir.Path("out.ts")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult run = Run(arguments);
    EXPECT_EQ(run.err, c.err) << c.text;
    if (c.csv.empty()) {
      EXPECT_EQ(run.status, 255) << c.text;
    } else {
      EXPECT_EQ(run.status, 0) << c.text;
      EXPECT_EQ(Run({"csv", dir.Path("out.ts")}).out, c.csv) << c.text;
    }
    CloseOpenedFiles();
    ResetMemory();
  }
  RunResult run = Run({"from-csv", "--header", "--no-header", f, dir.Path("o.ts")});
  EXPECT_EQ(run.err, "ERROR: --header and --no-header exclude each other.\n");
}

// csv's output goes back to the same training set without --freq.
TEST_F(CsvRules, CsvOutputReadsBackWithItsFrequencies) {
  std::string set = WriteVectors("x.ts", 2, 2, 255, {{{0, 255, 7, 1}, 4}, {{9, 9, 9, 9}, 1}});
  std::string csv = Write("x.csv", Run({"csv", set}).out);
  RunResult run = Run({"from-csv", csv, dir.Path("y.ts"), "2", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(dir.Path("y.ts")).substr(0, 30), ReadFileBytes(set).substr(0, 30));
  EXPECT_EQ(Run({"csv", dir.Path("y.ts")}).out, Run({"csv", set}).out);
}

// --codebook keeps every line, equal ones too, as a codevector in order.
TEST_F(CsvRules, CodebookKeepsEveryLine) {
  std::string csv = Write("c.csv", "1.0e1,2\n3,4\n10,2\n");
  RunResult run = Run({"from-csv", "--codebook", csv, dir.Path("centres")});
  ASSERT_EQ(run.status, 0) << run.err;
  Codebook cb = ReadBack(dir.Path("centres.cb"));
  EXPECT_STREQ(cb.VersionString, "VQ CODEBOOK 2.0");
  EXPECT_EQ(cb.CodebookSize, 3);
  EXPECT_EQ(cb.TotalFreq, 3);
  EXPECT_EQ(cb.Book[2].Vector[0], 10);
  FreeCodebook(&cb);
  EXPECT_EQ(Run({"info", dir.Path("centres")}).out.find("Kind:             codebook\n") !=
                std::string::npos,
            true);
  run = Run({"from-image", "--codebook", csv, "1", "1", dir.Path("o.ts")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
            "ERROR: Option --codebook does not apply to from-image.\n");
}

// An output without an extension gets the one tarven looks for; one with
// an extension, even another, is kept.
TEST_F(CsvRules, OutputNamesGetTheirExtension) {
  std::string csv = Write("v.csv", "1,2\n");
  std::string image = Write("i.pgm", Pgm("P5", 2, 2, 255, {1, 2, 3, 4}));
  struct Case {
    std::vector<std::string> arguments;
    std::string written;
  } cases[] = {
      {{"from-csv", csv, dir.Path("a")}, "a.ts"},
      {{"from-csv", "--codebook", csv, dir.Path("b")}, "b.cb"},
      {{"from-csv", csv, dir.Path("c.data")}, "c.data"},
      {{"from-image", image, "1", "1", dir.Path("d")}, "d.ts"},
  };
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ExistFile(dir.Path(c.written).c_str())) << c.written;
  }
  // The existing file under the completed name is what -O guards.
  RunResult run = Run({"from-csv", csv, dir.Path("a")});
  EXPECT_EQ(run.err, "ERROR: File already exists: " + dir.Path("a.ts") + "\n");
}

}  // namespace
