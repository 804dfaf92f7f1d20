// The command line of vqtool and the commands that show a file: info, print
// and csv.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Commands = VqtoolTest;

// Each case is a command line and the message it must end with. Names such as x.pgm and x.csv are
// not written by the test, yet the expected messages speak only of the arguments: the checks must
// come before an input file is opened.
TEST_F(Commands, CommandLineErrorsEndWithAMessageAndTheUsageLine) {
  std::string set = WriteVectors("a.ts", 2, 1, 9, {{{1, 2}}});
  const std::string out = dir.Path("o.pgm");
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "ERROR: Unknown command: frobnicate\n\n"},
      {{"info", "-x", set}, "ERROR: Unknown option -x\n"},
      {{"info"}, "ERROR: Wrong number of arguments for info.\nUsage: vqtool info FILE\n"},
      {{"print", set, set},
       "ERROR: Wrong number of arguments for print.\nUsage: vqtool print FILE\n"},
      {{"info", "-O", set}, "ERROR: Option -O does not apply to info.\nUsage: vqtool info FILE\n"},
      {{"from-image", "x.pgm", "4", "out.ts"},
       "ERROR: Wrong number of arguments for from-image.\n"
       "Usage: vqtool from-image [-O] [--grey] IMAGE BX BY OUT.ts\n"},
      {{"from-csv", "x.csv", "out.ts", "4"},
       "ERROR: Wrong number of arguments for from-csv.\n"
       "Usage: vqtool from-csv [-O] [--freq] [--max=N] [--header|--no-header] [--codebook] "
       "FILE.csv OUT.ts [BX BY]\n"},
      {{"from-image", "--zoom=2", "x.pgm", "4", "4", "out.ts"},
       "ERROR: Option --zoom does not apply to from-image.\n"
       "Usage: vqtool from-image [-O] [--grey] IMAGE BX BY OUT.ts\n"},
      {{"to-image", "--freq", set, "out.pgm"},
       "ERROR: Option --freq does not apply to to-image.\n"
       "Usage: vqtool to-image [-O] [--zoom=N] FILE OUT.png|OUT.pgm|- [COLUMNS]\n"},
      {{"to-image", set},
       "ERROR: Wrong number of arguments for to-image.\n"
       "Usage: vqtool to-image [-O] [--zoom=N] FILE OUT.png|OUT.pgm|- [COLUMNS]\n"},
      {{"to-image", "--zoom=0", set, out},
       "ERROR: --zoom must be a whole number from 1 to 64, not \"0\".\n"},
      {{"to-image", "--zoom=65", set, out},
       "ERROR: --zoom must be a whole number from 1 to 64, not \"65\".\n"},
      {{"from-csv", "--max=-1", "x.csv", "o.ts"},
       "ERROR: --max must be a whole number from 0 to 2147483647, not \"-1\".\n"},
      {{"from-csv", "--max=x", "x.csv", "o.ts"},
       "ERROR: --max must be a whole number from 0 to 2147483647, not \"x\".\n"},
      {{"from-image", "x.pgm", "0", "4", "o.ts"},
       "ERROR: BX must be a whole number from 1 to 2147483647, not \"0\".\n"},
      {{"from-image", "x.pgm", "4", "4x", "o.ts"},
       "ERROR: BY must be a whole number from 1 to 2147483647, not \"4x\".\n"},
      {{"from-image", "x.pgm", "4", "99999999999", "o.ts"},
       "ERROR: BY must be a whole number from 1 to 2147483647, not \"99999999999\".\n"},
      {{"to-image", set, out, ""},
       "ERROR: COLUMNS must be a whole number from 1 to 2147483647, not \"\".\n"},
  };
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    // The comparison stops at the length of the expected text because an unknown command is
    // followed by the whole overview; the other cases must match to the last character, which the
    // check below adds.
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    if (c.arguments[0] != "frobnicate") {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Commands, OverviewWithoutACommandOrOnRequest) {
  RunResult none = Run({});
  EXPECT_EQ(none.status, 255);
  // rfind with position 0 can match only at the very start, so this tests a prefix without
  // searching the rest of the text.
  EXPECT_EQ(none.out.rfind("vqtool: makes and shows", 0), 0u) << none.out;
  EXPECT_NE(none.out.find("  vqtool from-image [-O] [--grey] IMAGE BX BY OUT.ts\n"),
            std::string::npos);
  // The text is the same as without a command, but asking for it is a success with status 0, while
  // leaving the command out gives 255.
  for (const char *request : {"help", "--help", "-h"}) {
    RunResult help = Run({request});
    EXPECT_EQ(help.status, 0) << request;
    EXPECT_EQ(help.out, none.out);
    EXPECT_EQ(help.err, "");
  }
  // An unknown command is followed by the overview, all on standard error.
  RunResult unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.err, "ERROR: Unknown command: frobnicate\n\n" + none.out);
}

// A command's own help, however asked: its usage line, its line of what it
// does and its options, status 0; every command of the table has one.
TEST_F(Commands, HelpOfOneCommand) {
  const std::string refine =
      "Usage: vqtool refine [-O] [--iterations=K] [--quiet] TS CB OUT.cb\n"
      "codebook CB improved by the generalised Lloyd algorithm on TS\n"
      "\n"
      "Options:\n"
      "  -O                     overwrite an existing output file\n"
      "  --iterations=K         at most K iterations (default: until no vector moves)\n"
      "  --quiet                no line per iteration\n";
  // Help has to be recognised before the arguments are counted: "refine a -h" has one argument
  // where refine needs three, and still gets the help. The last request shows that an option in
  // front of the command does not hide it.
  for (const std::vector<std::string> &request :
       std::vector<std::vector<std::string>>{{"help", "refine"},
                                             {"refine", "--help"},
                                             {"refine", "-h"},
                                             {"refine", "a", "-h"},
                                             {"--help", "refine"},
                                             {"-O", "refine", "--help"}}) {
    RunResult help = Run(request);
    EXPECT_EQ(help.status, 0) << request[0];
    EXPECT_EQ(help.out, refine) << request[0];
    EXPECT_EQ(help.err, "");
  }
  EXPECT_EQ(Run({"help", "info"}).out,
            "Usage: vqtool info FILE\n"
            "header, duplicates and centroid of a training set or codebook\n"
            "\n"
            "Options: none\n");
  // Going through the table itself covers a command added later without a change here.
  int count = 0;
  const VqtoolCommand *commands = VqtoolCommandTable(&count);
  for (int i = 0; i < count; ++i) {
    RunResult help = Run({commands[i].Name, "--help"});
    EXPECT_EQ(help.status, 0) << commands[i].Name;
    // The space after the name keeps a longer name that merely begins with this one from matching.
    EXPECT_EQ(help.out.rfind(std::string("Usage: vqtool ") + commands[i].Name + " ", 0), 0u);
    // The newlines on both sides make the summary a whole line of its own, not a part of another
    // line.
    EXPECT_NE(help.out.find(std::string("\n") + commands[i].Summary + "\n"), std::string::npos);
  }
  // Asking for help on a command that does not exist is an error, with status 255 and the overview
  // on standard error, as when the unknown command is run.
  RunResult unknown = Run({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 255);
  EXPECT_EQ(unknown.err.rfind("ERROR: Unknown command: frobnicate\n\nvqtool: makes", 0), 0u);
}

TEST_F(Commands, InfoShowsTheHeaderDuplicatesAndCentroid) {
  // (1,2) twice and (3,4) with frequency 0: one duplicate; centroid
  // ((1 + 3) / 4, (2 + 6) / 4) rounded.
  std::string set = WriteVectors("dup.ts", 2, 1, 9, {{{1, 2}, 1, "a"}, {{1, 2}, 3}, {{3, 4}, 0}});
  RunResult run = Run({"info", set});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // CodebookSize counts all 3 vectors, while TotalFreq is 1 + 3 + 0 = 4. The vector (3,4) has
  // frequency 0 and so adds nothing to the centroid, which stays at (4 / 4, 8 / 4) = (1, 2).
  EXPECT_EQ(run.out, "File:             " + set +
                         "\n"
                         "Kind:             training set\n"
                         "VersionString:    VQ TRAINING SET 2.0\n"
                         "BlockSizeX:       2\n"
                         "BlockSizeY:       1\n"
                         "CodebookSize:     3\n"
                         "TotalFreq:        4\n"
                         "BytesPerElement:  1\n"
                         "SpareValue1:      0\n"
                         "MaxValue:         9\n"
                         "SpareValue2:      0\n"
                         "GenerationMethod: made by the test\n"
                         "Duplicates:       1\n"
                         "Centroid:         1 2\n");

  // The only vector has frequency 0, so there is no total to divide by and the centroid line must
  // say so in words. Written as a codebook, the file also covers the other text of the Kind line.
  std::string none = WriteVectors("zero.cb", 1, 2, 9, {{{7, 8}, 0}}, CodebookFile);
  run = Run({"info", none});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Kind:             codebook\n"), std::string::npos);
  EXPECT_NE(run.out.find("Centroid:         none (the total frequency is 0)\n"), std::string::npos);
}

TEST_F(Commands, NamesWithoutExtensionAndFilesOfOtherKinds) {
  std::string set = WriteVectors("only.cb", 1, 1, 9, {{{4}}}, CodebookFile);
  // Only only.cb exists at this point, so the bare name must lead to it; the File line shows the
  // name that was found, not the one that was given. The order matters, because the training set
  // written next takes precedence.
  RunResult run = Run({"info", dir.Path("only")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("File:             " + set + "\n", 0), 0u);

  // With both present the training set wins.
  std::string ts = WriteVectors("only.ts", 1, 1, 9, {{{4}}});
  run = Run({"info", dir.Path("only")});
  EXPECT_EQ(run.out.rfind("File:             " + ts + "\n", 0), 0u);

  std::string pa = Write("p.pa", "VQ PARTITIONING 2.0\n1\n1\n" + std::string(37, '-') + "\n1\n");
  std::string png = Write("x.png", "\x89PNG\r\n\x1a\n");
  // The length is given because the fourth byte is zero: built from the literal alone, the string
  // would end after three bytes.
  std::string gz = Write("set.ts.gz", std::string("\x1f\x8b\x08\x00", 4));
  struct Case {
    std::string name, err;
  } cases[] = {
      {pa, "ERROR: " + pa + " is a partitioning, not a training set or codebook.\n"},
      {png, "ERROR: Not a training set or codebook: " + png + "\n"},
      {dir.Path("none"), "ERROR: Cannot find the file: " + dir.Path("none") + "\n"},
      {dir.path(), "ERROR: " + dir.path() + " is a directory\n"},
      {gz, "NOTE: " + gz + " is gzip-compressed; decompress it first (gunzip -k " + gz +
               ").\nERROR: Not a training set or codebook: " + gz + "\n"},
  };
  for (const Case &c : cases) {
    // All three commands must refuse a file with the same message and leave standard output empty,
    // so that a caller who redirects a listing gets no part of one.
    for (const char *command : {"info", "print", "csv"}) {
      run = Run({command, c.name});
      EXPECT_EQ(run.status, 255) << command << " " << c.name;
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.out, "");
    }
  }
}

// Reading warnings go to standard error, so that standard output holds only
// the listing.
TEST_F(Commands, PrintListsEveryVector) {
  std::string set = WriteVectors("p.ts", 2, 1, 9, {{{1, 2}, 1}, {{3, 4}, 12}});
  std::string bytes = ReadFileBytes(set);
  // The frequencies 1 and 12 add up to 13. Taking the newlines into the search matches a whole
  // line rather than digits inside another one, and the replacement has the same length, so the
  // rest of the file stays as it was.
  bytes.replace(bytes.find("\n13\n"), 4, "\n14\n");  // TotalFreq 14 in the header
  WriteFileBytes(set, bytes);
  RunResult run = Run({"print", set});
  EXPECT_EQ(run.status, 0);
  // The listing shows the calculated total 13, not the 14 of the header. The vm values are means
  // with halves rounded up: (1 + 2) / 2 = 1.5 gives 2 and (3 + 4) / 2 = 3.5 gives 4.
  EXPECT_EQ(run.out,
            "Codebook generated: made by the test\n"
            "Vectors=2, Totalfreq=13 \n"
            "0  : (f=1  , vm=2  )    1   2 \n"
            "1  : (f=12 , vm=4  )    3   4 \n");
  EXPECT_EQ(run.err, "WARNING: TotalFreq header field = 14 but calculated totalfreq = 13.\n");
}

TEST_F(Commands, CsvQuotesNamesOnlyWhereNeeded) {
  // 65536 needs 17 bits, so it would not survive being read as a two-byte element. No vector has a
  // name here, and the output then has no name column at all.
  std::string plain = WriteVectors("plain.ts", 3, 1, 70000, {{{0, 65536, 7}, 2}, {{1, 1, 1}, 5}},
                                   TrainingSetFile, 3);
  RunResult run = Run({"csv", plain});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "e1,e2,e3,freq\n0,65536,7,2\n1,1,1,5\n");

  std::string named = WriteVectors(
      "named.ts", 1, 1, 9,
      {{{1}, 1, "plain"}, {{2}, 1, "a,b"}, {{3}, 1, "say \"hi\""}, {{4}, 1, " edge"}, {{5}, 1}},
      TrainingSetFile);
  run = Run({"csv", named});
  EXPECT_EQ(run.status, 0);
  // One named vector is enough to bring in the name column, so the unnamed last row ends in an
  // empty field after its comma. A comma, a quote or a space at the edge calls for quotes, and a
  // quote inside the name is doubled.
  EXPECT_EQ(run.out,
            "e1,freq,name\n"
            "1,1,plain\n"
            "2,1,\"a,b\"\n"
            "3,1,\"say \"\"hi\"\"\"\n"
            "4,1,\" edge\"\n"
            "5,1,\n");

  // Elements may be negative as well as large: -5 must come out with its sign and 2000000000 with
  // all its digits.
  std::string wide =
      WriteVectors("wide.ts", 1, 1, -1, {{{-5}, 1}, {{2000000000}, 1}}, TrainingSetFile, 4);
  run = Run({"csv", wide});
  EXPECT_EQ(run.out, "e1,freq\n-5,1\n2000000000,1\n");
}

}  // namespace
