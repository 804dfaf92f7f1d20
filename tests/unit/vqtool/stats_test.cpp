// vqtool stats: the summary's exact bytes as text, CSV and histogram, the
// places of the extremes over many files, and the refusal of every line
// that is no error value with its file and line.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Stats = VqtoolTest;

// The five values 3, 1, 2, 4, 1 add up to 11, so the mean is 2.2. The deviation divides by the
// count, not by one less: 31 / 5 - 2.2 * 2.2 = 1.36, whose root is 1.16619.
TEST_F(Stats, SummarizesTheLinesOfSeveralFilesWithThePlacesOfTheExtremes) {
  // The time line of a run at a quiet level above 0 is passed over, also
  // before other lines as when outputs are joined; "\r\n" ends a line too.
  const std::string a = Write("a.txt", "3.000000\n1.000000\nTime elapsed 0:00:01\n2.000000\n");
  const std::string b = Write("b.txt", "4.000000\r\n1.000000\r\nTime elapsed 123:04:59\r\n");
  RunResult run = Run({"stats", a, b});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The first of equal smallest values is named.
  EXPECT_EQ(run.out,
            "count 5\n"
            "mean  2.2\n"
            "std   1.1661903789690602\n"
            "min   1  " +
                a +
                ":2\n"
                "25%   1\n"
                "50%   2\n"
                "75%   3\n"
                "max   4  " +
                b + ":1\n");
  // SplitArguments takes options wherever they stand, so --csv may precede the command. In the CSV
  // line each extreme is followed by its file and line as fields of their own, not joined by a
  // colon.
  run = Run({"--csv", "stats", a, b});
  EXPECT_EQ(run.out, "5,2.2,1.1661903789690602,1," + a + ",2,1,2,3,4," + b + ",1\n");
}

TEST_F(Stats, InterpolatesQuartilesAndPrintsEveryDigitOfADouble) {
  const std::string set = Write("e.txt", "0.1\n0.4\n0.3\n0.2\n");
  RunResult run = Run({"stats", "--csv", set});
  EXPECT_EQ(run.out, "4,0.25,0.11180339887498948,0.1," + set +
                         ",1,0.17500000000000002,0.25,0.325,0.4," + set + ",2\n");
}

// Twelve files are more than any other command's record allows. SplitArguments gathers every
// positional argument at argv + 2, so the list is not limited by MaxPositionals.
TEST_F(Stats, TakesMoreFilesThanTheOtherCommandsAndQuotesNamesInCsv) {
  std::vector<std::string> arguments = {"stats", "--csv"};
  for (int i = 0; i < 11; ++i)
    arguments.push_back(Write("run" + std::to_string(i) + ".txt", std::to_string(10 + i) + "\n"));
  arguments.push_back(Write("odd, \"name\".txt", "5\n9\n30.5\n"));
  // The expected CSV field, not a path to open: the name is enclosed in quotes and each quote
  // inside it is doubled.
  const std::string quoted = "\"" + dir.Path("odd, \"\"name\"\".txt") + "\"";
  RunResult run = Run(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  // Of the 14 sorted values the lower quartile is at position 3.25, between 11 and 12, hence
  // 11.25.
  EXPECT_EQ(run.out, "14,14.964285714285714,5.893290027390369,5," + quoted +
                         ",1,11.25,14.5,17.75,30.5," + quoted + ",3\n");
}

TEST_F(Stats, HistogramHasNumpysBinsAndCounts) {
  // Edges 1, 2, 3, 4: a value on an inner edge counts in the bin above it,
  // the largest in the last bin.
  const std::string set = Write("h.txt", "3\n1\n2\n4\n1\n");
  RunResult run = Run({"stats", "--histogram=3", set});
  EXPECT_EQ(run.status, 0) << run.err;
  // The fullest bin gets 50 marks and the others their share: a count of 1 against 2 gives 25.
  const std::string bar(50, '#'), half(25, '#');
  // The histogram follows the summary after an empty line, so the text behind the first "\n\n" is
  // compared.
  EXPECT_EQ(run.out.substr(run.out.find("\n\n") + 2),
            "1 2 2 " + bar + "\n2 3 1 " + half + "\n3 4 2 " + bar + "\n");
  // Equal values: one unit of width around them; a bin that holds a value
  // shows at least one mark.
  Write("same.txt", "7.5\n7.5\n");
  run = Run({"stats", "--histogram=2", dir.Path("same.txt")});
  // The range is 7 to 8 with the inner edge at 7.5, so both values fall in the upper bin. The
  // empty bin's line ends at its count, without a trailing space.
  EXPECT_EQ(run.out.substr(run.out.find("\n\n") + 2), "  7 7.5 0\n7.5   8 2 " + bar + "\n");
  std::string many;
  for (int i = 0; i < 200; ++i) many += "1\n";
  many += "2\n";
  Write("many.txt", many);
  run = Run({"stats", "--histogram=2", dir.Path("many.txt")});
  // One value against 200 would be a quarter of a mark, yet one is drawn.
  EXPECT_EQ(run.out.substr(run.out.find("\n\n") + 2), "  1 1.5 200 " + bar + "\n1.5   2   1 #\n");
}

TEST_F(Stats, RefusesWhatIsNoErrorValueWithItsFileAndLine) {
  const std::string good = Write("good.txt", "1.5\n");
  struct Case {
    std::string bytes;
    std::string err;
  } cases[] = {
      {"1.5\nabc\n", "line 2: not an error value: \"abc\""},
      {"1.5\n\n2\n", "line 2: not an error value: \"\""},
      {"-1.5\n", "line 1: not an error value: \"-1.5\""},
      {"nan\n", "line 1: not an error value: \"nan\""},
      {"inf\n", "line 1: not an error value: \"inf\""},
      {"1e999\n", "line 1: not an error value: \"1e999\""},
      {"0x1p3\n", "line 1: not an error value: \"0x1p3\""},
      {"1.5 2.5\n", "line 1: not an error value: \"1.5 2.5\""},
      {"1.5e\n", "line 1: not an error value: \"1.5e\""},
      {".\n", "line 1: not an error value: \".\""},
      {"Error = 1.5\n", "line 1: not an error value: \"Error = 1.5\""},
      {"Time elapsed 0:0:01\n", "line 1: not an error value: \"Time elapsed 0:0:01\""},
      {"Time elapsed 0:00:01 \n", "line 1: not an error value: \"Time elapsed 0:00:01 \""},
      {std::string("1.5\0\n", 5), "line 1: not an error value: \"1.5...\""},
      {"1\t\x1b[2J\n", "line 1: not an error value: \"1??[2J\""},
      {std::string(100, '1') + "\n",
       "line 1: not an error value: \"" + std::string(40, '1') + "...\""},
      {"1\n2\n" + std::string(3, '9') + "x", "line 3: not an error value: \"999x\""},
  };
  // An empty line is refused, though an empty file is not a bad line. The message replaces control
  // bytes by "?", cuts the text after 40 characters and at a NUL, and a last line without "\n" is
  // checked too.
  for (const Case &c : cases) {
    const std::string bad = Write("bad.txt", c.bytes);
    // The good file comes first, so the line number must start again with each file.
    RunResult run = Run({"stats", good, bad});
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, "ERROR: " + bad + ", " + c.err + "\n");
    // The good file's value must not lead to a partial summary.
    EXPECT_EQ(run.out, "");
  }
  // Blanks around a value and every decimal form are values.
  const std::string forms = Write("forms.txt", " 1\t\n2.\n.5\n1e1\n2.5E-1\n3E+0\n");
  // The count comes first in the CSV line, so "6," shows that all six lines were taken as values.
  EXPECT_EQ(Run({"stats", "--csv", forms}).out.substr(0, 2), "6,");
}

// A lone file without values is named, while several get a common message. A time line does not
// count as a value. Bad bin counts fail while the options are parsed; CheckArguments refuses
// foreign options and wrong argument counts, adding the usage line.
TEST_F(Stats, RefusesRunsWithoutValuesAndBadOptions) {
  const std::string empty = Write("empty.txt", "");
  const std::string timeOnly = Write("time.txt", "Time elapsed 0:00:00\n");
  const std::string good = Write("good.txt", "1\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"stats", empty}, "ERROR: " + empty + " holds no error values.\n"},
      {{"stats", empty, timeOnly}, "ERROR: The files hold no error values.\n"},
      {{"stats", "--csv", "--histogram=4", good},
       "ERROR: --csv and --histogram exclude each other.\n"},
      {{"stats", "--histogram=0", good},
       "ERROR: --histogram must be a whole number from 1 to 1000, not \"0\".\n"},
      {{"stats", "--histogram=1001", good},
       "ERROR: --histogram must be a whole number from 1 to 1000, not \"1001\".\n"},
      {{"stats"},
       "ERROR: Wrong number of arguments for stats.\n"
       "Usage: vqtool stats [--csv] [--histogram=BINS] FILE...\n"},
      {{"stats", "-O", good},
       "ERROR: Option -O does not apply to stats.\n"
       "Usage: vqtool stats [--csv] [--histogram=BINS] FILE...\n"},
      {{"info", "--csv", good},
       "ERROR: Option --csv does not apply to info.\nUsage: vqtool info FILE\n"},
  };
  for (const Case &c : cases) {
    RunResult run = Run(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  RunResult run = Run({"stats", dir.Path("missing.txt")});
  EXPECT_EQ(run.status, 255);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("missing.txt"), std::string::npos) << run.err;
  run = Run({"stats", dir.Path("")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
}

}  // namespace
