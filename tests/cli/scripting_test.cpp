// The tool in shell scripts: standard input stays with the script, --help
// and --version answer at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "process.h"
#include "tarven_version.h"

namespace {

// Checks exit status, standard output and standard error of the tool as a script would meet them.
// The script tests hand the shell the paths of the binary and the camera set as environment
// variables and split what comes back into lines. The argument tests start the programs without a
// shell.
const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";

ProcessResult Shell(const std::string &script, const std::string &input = "",
                    const std::string &directory = "") {
  ProcessOptions options;
  options.input = input;
  options.workingDirectory = directory;
  options.environment = {"TARVEN=" + TarvenBinary(), "CAMERA=" + Camera};
  return RunProcess("/bin/sh", {"-c", script}, options);
}

// The lines of text, each without its line end.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line end still counts: "a\nb" gives a and b.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// In "0.000000" the seventh character from the end is index 1, the point, so six characters follow
// it; the size check keeps that index in range.
bool IsErrorLine(const std::string &line) {
  return line.size() > 7 && line.find_first_not_of("0123456789.") == std::string::npos &&
         line[line.size() - 7] == '.';
}

// What follows the run on the same standard input is still there for the
// next command.
TEST(Scripting, TheRunLeavesStandardInputToWhatFollows) {
  // Both commands share one pipe: a byte taken by the tool would be missing from what cat prints
  // after the 3 lines of -N3.
  ProcessResult run = Shell("(\"$TARVEN\" -N3 -Q0 \"$CAMERA\"; cat)", "a\nb\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsErrorLine(lines[i])) << lines[i];
  EXPECT_EQ(lines[3], "a");
  EXPECT_EQ(lines[4], "b");
}

// A loop reading names from its standard input runs the tool once per name,
// every name intact.
TEST(Scripting, AShellLoopOverNamesGetsEveryName) {
  TempDir dir;
  std::string list;
  for (const char *name : {"first", "second_name", "third", "x4"}) {
    WriteFileBytes(dir.Path(std::string(name) + ".ts"), ReadFileBytes(Camera));
    list += std::string(name) + ".ts\n";
  }
  WriteFileBytes(dir.Path("list.txt"), list);
  // The tool inherits list.txt as standard input, so reading it would swallow names the loop still
  // needs. Its figures go to the .out files; standard output then equals list unless a run fails
  // and adds a line.
  ProcessResult run = Shell(
      "while read f; do echo \"$f\"; \"$TARVEN\" -N5 -Q0 -S16 \"$f\" > \"$f.out\" || echo failed; "
      "done < list.txt",
      "", dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, list);
  EXPECT_EQ(run.err, "");
  for (const std::string &name : Lines(list)) {
    const std::vector<std::string> lines = Lines(ReadFileBytes(dir.Path(name + ".out")));
    EXPECT_EQ(lines.size(), 5u) << name;
  }
}

// --help: the usage screen of the bare tarven, byte for byte, then how a
// run ends and the environment variables with their ranges.
TEST(Scripting, HelpPrintsTheUsageScreenAndSucceeds) {
  const ProcessResult bare = RunTarven({});
  ASSERT_EQ(bare.status, 255);
  const std::string notes =
      "\n"
      "With N = 0 (the default) the loop runs until Escape is pressed or a stop\n"
      "signal (SIGINT, SIGTERM, SIGHUP) arrives; the codebook in hand still gets\n"
      "its line. Lines and codebook files are written whole or not at all.\n"
      "Environment:\n"
      "  TARVEN_SEED    = seed of the draws, 1..2147483647 (unset: clock, process id)\n"
      "  TARVEN_THREADS = threads, 1..1024 (unset: the CPUs the process may use)\n";
  for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"-S5", "--help", "x.ts"}, {"x.ts", "--help", "--version"}}) {
    const ProcessResult run = RunTarven(arguments);
    EXPECT_EQ(run.status, 0) << arguments[0];
    EXPECT_EQ(run.out, bare.out + notes) << arguments[0];
    EXPECT_EQ(run.err, "");
  }
  // The ranges named are the ones the run holds to.
  for (const char *variable : {"TARVEN_SEED=2147483648", "TARVEN_THREADS=1025"}) {
    ProcessOptions options;
    options.environment = {variable};
    const ProcessResult run = RunTarven({"-N1", Camera}, options);
    EXPECT_EQ(run.status, 255) << variable;
    const std::string name(variable, std::strchr(variable, '=') - variable);
    const std::string top = name == "TARVEN_SEED" ? "2147483647" : "1024";
    EXPECT_NE(run.err.find("from 1 to " + top), std::string::npos) << run.err;
    EXPECT_NE(notes.find("1.." + top), std::string::npos);
  }
}

TEST(Scripting, VersionPrintsOneLineAndSucceeds) {
  // Of --help and --version the first one given decides, as the last row here and the last one of
  // the help test show.
  for (const std::vector<std::string> &arguments :
       std::vector<std::vector<std::string>>{{"--version"}, {"-N5", "--version", "--help"}}) {
    const ProcessResult run = RunTarven(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tarven " TARVEN_VERSION "\n");
    EXPECT_EQ(run.err, "");
  }
  // The comparison above follows the macro, so this line pins the number itself and has to change
  // with it.
  EXPECT_STREQ(TARVEN_VERSION, "0.28");
}

// Only the exact arguments: everything else is the command line it was.
TEST(Scripting, OtherDoubleDashArgumentsAreOptionsAsBefore) {
  for (const char *argument : {"--helpme", "--Version", "-help", "--"}) {
    const ProcessResult run = RunTarven({argument, Camera});
    EXPECT_EQ(run.status, 255) << argument;
    // Searching backwards from position 0 tests for a prefix. This error is on standard output,
    // while a bad TARVEN_SEED is reported on standard error.
    EXPECT_EQ(run.out.rfind("ERROR: ", 0), 0u) << argument << ": " << run.out;
  }
}

#ifdef VQTOOL_BINARY
TEST(Scripting, VqtoolVersion) {
  const ProcessResult run = RunProcess(VQTOOL_BINARY, {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "vqtool " TARVEN_VERSION "\n");
  EXPECT_EQ(run.err, "");
}
#endif

}  // namespace
