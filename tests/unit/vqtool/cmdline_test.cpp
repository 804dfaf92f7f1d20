// The command table against what documents it (the manual page's SYNOPSIS
// and the README's command tables), the checks the run makes from it, and
// the whole numbers of the command line.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using CommandTable = VqtoolTest;

// "vqtool NAME USAGE" for every command of the table, in its order.
std::vector<std::string> TableUsageLines() {
  int count = 0;
  const VqtoolCommand *commands = VqtoolCommandTable(&count);
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    char usage[256];
    CommandUsage(&commands[i], usage, sizeof usage);
    lines.push_back(std::string("vqtool ") + commands[i].Name + " " + usage);
  }
  return lines;
}

// The words of a roff request's arguments; "..." holds one word with spaces.
std::vector<std::string> RoffWords(const std::string &arguments) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : arguments) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// The text roff prints for the escapes the SYNOPSIS uses: \- is a minus,
// the font changes \fR, \fP, \fB and \fI print nothing.
std::string RoffText(const std::string &roff) {
  std::string text;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size() && roff[i + 1] == '-') {
      text += '-';
      ++i;
    } else if (roff[i] == '\\' && i + 2 < roff.size() && roff[i + 1] == 'f') {
      i += 2;
    } else {
      text += roff[i];
    }
  }
  return text;
}

// The lines of the manual page's SYNOPSIS as a reader sees them: .B and .I
// join their words with spaces, the alternating-font requests (.RB, .RI,
// .IR, ...) without; requests are joined with a space unless one ends in
// \c; .br ends a line.
std::vector<std::string> ManualSynopsisLines(const std::string &page) {
  std::vector<std::string> lines;
  std::string line;
  bool inSynopsis = false, glued = false;
  size_t start = 0;
  while (start < page.size()) {
    size_t end = page.find('\n', start);
    if (end == std::string::npos) end = page.size();
    const std::string request = page.substr(start, end - start);
    start = end + 1;
    if (request.rfind(".SH", 0) == 0) {
      if (inSynopsis) break;
      inSynopsis = request == ".SH SYNOPSIS";
      continue;
    }
    if (!inSynopsis) continue;
    if (request == ".br") {
      lines.push_back(line);
      line.clear();
      glued = false;
      continue;
    }
    const size_t space = request.find(' ');
    const std::string macro = request.substr(0, space);
    const std::vector<std::string> words =
        RoffWords(space == std::string::npos ? "" : request.substr(space + 1));
    const bool spaced = macro == ".B" || macro == ".I";
    std::string piece;
    for (size_t w = 0; w < words.size(); ++w) piece += (spaced && w > 0 ? " " : "") + words[w];
    if (!line.empty() && !glued) line += ' ';
    glued = piece.size() >= 2 && piece.compare(piece.size() - 2, 2, "\\c") == 0;
    if (glued) piece.resize(piece.size() - 2);
    line += RoffText(piece);
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(CommandTable, ManualSynopsisShowsEveryCommandAsTheUsageLineDoes) {
  const std::string page = ReadFileBytes(std::string(TARVEN_SOURCE_DIR) + "/doc/vqtool.1");
  std::vector<std::string> expected = TableUsageLines();
  expected.push_back("vqtool help [COMMAND]");
  expected.push_back("vqtool --version");
  EXPECT_EQ(ManualSynopsisLines(page), expected);
}

TEST_F(CommandTable, ReadmeShowsEveryCommandAsTheUsageLineDoes) {
  const std::string readme = ReadFileBytes(std::string(TARVEN_SOURCE_DIR) + "/README.md");
  for (const std::string &line : TableUsageLines()) {
    // In a Markdown table a bar is written \|.
    std::string cell = "`";
    for (char c : line) cell += c == '|' ? std::string("\\|") : std::string(1, c);
    cell += "`";
    EXPECT_NE(readme.find(cell), std::string::npos) << cell;
  }
}

// One argument too few and one too many, for every command: the run refuses
// both before the command reads a file. A command that takes any number
// (Most INT32_MAX) has no count too many.
TEST_F(CommandTable, TheRunRefusesCountsOutsideTheRecord) {
  int count = 0;
  const VqtoolCommand *commands = VqtoolCommandTable(&count);
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) {
    const VqtoolCommand &command = commands[i];
    char usage[256];
    CommandUsage(&command, usage, sizeof usage);
    const std::string err = std::string("ERROR: Wrong number of arguments for ") + command.Name +
                            ".\nUsage: vqtool " + command.Name + " " + usage + "\n";
    const int64_t tooMany = command.Most == INT32_MAX ? -1 : int64_t{command.Most} + 1;
    for (int64_t given : {int64_t{command.Fewest} - 1, tooMany}) {
      if (given < 0) continue;
      std::vector<std::string> arguments = {command.Name};
      for (int k = 0; k < given; ++k) arguments.push_back(dir.Path("missing"));
      RunResult run = Run(arguments);
      EXPECT_EQ(run.status, 255) << command.Name << " " << given;
      EXPECT_EQ(run.err, err);
      EXPECT_EQ(run.out, "");
    }
  }
}

// Every spelling of every option reaches its option: info takes none, so
// each is refused under the option's name. A value option needs its "=".
TEST_F(CommandTable, EverySpellingNamesItsOption) {
  std::string set = WriteVectors("a.ts", 1, 1, 9, {{{1}}});
  const struct {
    const char *spelling, *name;
  } cases[] = {
      {"-O", "-O"},
      {"-o", "-O"},
      {"--freq", "--freq"},
      {"--max=3", "--max"},
      {"--zoom=2", "--zoom"},
      {"--psnr", "--psnr"},
      {"--iterations=5", "--iterations"},
      {"--quiet", "--quiet"},
      {"--indices", "--indices"},
      {"-D", "-D"},
      {"-d", "-D"},
      {"-W", "-W"},
      {"-w", "-W"},
      {"--header", "--header"},
      {"--no-header", "--header"},
      {"--codebook", "--codebook"},
      {"--grey", "--grey"},
      {"--gray", "--grey"},
  };
  for (const auto &c : cases) {
    RunResult run = Run({"info", c.spelling, set});
    EXPECT_EQ(run.status, 255) << c.spelling;
    EXPECT_EQ(run.err, std::string("ERROR: Option ") + c.name +
                           " does not apply to info.\nUsage: vqtool info FILE\n");
  }
  for (const char *unknown : {"--max", "--zoom", "--iterations", "--Grey", "-x"}) {
    RunResult run = Run({"info", unknown, set});
    EXPECT_EQ(run.status, 255) << unknown;
    EXPECT_EQ(run.err, std::string("ERROR: Unknown option ") + unknown + "\n");
  }
}

// Digits only: no sign, no space, no other base; leading zeros are fine.
TEST_F(CommandTable, WholeNumbersAreDigitsOnlyWithinTheirRange) {
  struct Case {
    const char *text;
    int32_t value;  // -1: refused
  } cases[] = {
      {"7", 7},   {"0007", 7},  {"64", 64},  {"+5", -1}, {" 5", -1}, {"5 ", -1},
      {"-0", -1}, {"0x10", -1}, {"5.0", -1}, {"65", -1}, {"0", -1},  {"18446744073709551617", -1},
  };
  for (const Case &c : cases) {
    int32_t value = -1;
    RunResult run = RunCaptured([&] { value = ParseWholeNumber(c.text, "--zoom", 1, 64); });
    if (c.value >= 0) {
      EXPECT_FALSE(run.exited) << c.text;
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(run.status, 255) << c.text;
      EXPECT_EQ(run.err, std::string("ERROR: --zoom must be a whole number from 1 to 64, not \"") +
                             c.text + "\".\n");
    }
  }
}

}  // namespace
