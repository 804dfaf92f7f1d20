// The tool end to end: the real binary, its output streams, files and status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "process.h"
#include "test_files.h"

namespace {

// Each test gets its own directory and writes its sets there, so no test sees another's output
// files.
class Tool : public ::testing::Test {
 protected:
  TempDir dir;
  // Returns the full path, ready to be used as an argument of the tool.
  std::string Write(const std::string &name, const TrainingSetLayout &layout) {
    WriteFileBytes(dir.Path(name), TrainingSetBytes(layout));
    return dir.Path(name);
  }
  // Three different 2-element vectors, one of them twice as frequent.
  std::string ThreeVectors() {
    TrainingSetLayout layout;
    layout.blockSizeX = 2;
    // The total frequency is 4 for three vectors. 255 is the largest element the layout's default
    // maxValue allows.
    layout.vectors = {{{0, 0}, 1, "a"}, {{10, 20}, 2, ""}, {{255, 1}, 1, "c"}};
    return Write("three.ts", layout);
  }
};

// "Time elapsed 0:00:0d\n" for a run shorter than ten seconds.
bool IsShortTimeLine(const std::string &text) {
  const std::string prefix = "Time elapsed 0:00:0";
  // The length is compared first, so indexing at prefix.size() stays in range. The two extra
  // characters are one digit and the newline, as in "Time elapsed 0:00:03\n".
  return text.size() == prefix.size() + 2 && text.compare(0, prefix.size(), prefix) == 0 &&
         text[prefix.size()] >= '0' && text[prefix.size()] <= '9' && text.back() == '\n';
}

// Counts non-overlapping occurrences, which need not start a line: "2.000000\n" would also be
// found inside "12.000000\n". line must not be empty, or the search would never advance.
int CountLines(const std::string &text, const std::string &line) {
  int count = 0;
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++count;
  return count;
}

TEST_F(Tool, NoArgumentsShowTheUsageScreen) {
  ProcessResult run = RunTarven({});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("\nTARVEN version 0.28          26.11.97\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Usage: TARVEN [-option] <TSfile> [outputfile]\n"), std::string::npos);
}

TEST_F(Tool, CommandLineErrorsGoToStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"-S", "x"}, "ERROR: Unknown option -S found.\n"},
      {{"-S0", "x"}, "ERROR: Parameter S(1) = 0 is out of range [1,30000].\n"},
      {{"-N2000000", "x"}, "ERROR: Parameter N(1) = 2000000 is out of range [0,1000000].\n"},
      {{"a.ts", "A.TS"}, "ERROR: Input and output filenames should be different.\n"},
  };
  // No file x or a.ts is created, so these errors have to come before the input is opened. The
  // last case shows that names differing only in case count as the same file.
  for (const Case &c : cases) {
    ProcessResult run = RunTarven(c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 255);
  }
  ProcessResult run = RunTarven({"a", "b", "c"});
  // The usage screen follows this message, so only the beginning is compared.
  EXPECT_EQ(run.out.rfind("ERROR: Too many parameters\n\n\nTARVEN", 0), 0u) << run.out;
  EXPECT_EQ(run.status, 255);
}

TEST_F(Tool, MissingTrainingSet) {
  ProcessResult run = RunTarven({"-N1", dir.Path("none")});
  // The name was given without an extension; the message shows it with .ts added.
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + dir.Path("none.ts") + "\n");
  EXPECT_EQ(run.status, 255);
}

// With S equal to the number of different vectors and no duplicates, every
// codebook holds all training vectors, whatever the draw.
TEST_F(Tool, LoopModeLinesDoNotDependOnTheDraw) {
  std::string set = ThreeVectors();
  ProcessResult run = RunTarven({"-S3", "-N4", "-Q0", set});
  // One line for each of the N = 4 codebooks and nothing after them, since -Q0 drops the time
  // line.
  EXPECT_EQ(run.out, "0.000000\n0.000000\n0.000000\n0.000000\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(Tool, TimeLineComesLastUnlessQuiet) {
  std::string set = ThreeVectors();
  ProcessResult run = RunTarven({"-S3", "-N1", set});
  ASSERT_EQ(run.out.rfind("0.000000\n", 0), 0u) << run.out;
  // "0.000000\n" is 9 characters long, so the rest must be the time line alone. The ASSERT before
  // it ensures that substr starts within the text.
  EXPECT_TRUE(IsShortTimeLine(run.out.substr(9))) << run.out;
  std::string output = dir.Path("lines");
  run = RunTarven({"-S3", "-N2", set, output});
  // With an output file the error lines go there, and standard output keeps just the time line.
  EXPECT_TRUE(IsShortTimeLine(run.out)) << run.out;
  EXPECT_EQ(ReadFileBytes(output), "0.000000\n0.000000\n");
}

TEST_F(Tool, AnExistingOutputFileNeedsOverwrite) {
  std::string set = ThreeVectors();
  std::string output = dir.Path("out");
  WriteFileBytes(output, "keep");
  ProcessResult run = RunTarven({"-S3", "-N1", "-Q0", set, output});
  EXPECT_EQ(run.err, "ERROR: File already exists: " + output + "\n");
  EXPECT_EQ(run.status, 255);
  // The refused run must leave the old content alone, so the check has to come before the file is
  // opened for writing.
  EXPECT_EQ(ReadFileBytes(output), "keep");
  run = RunTarven({"-S3", "-N1", "-Q0", "-O", set, output});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFileBytes(output), "0.000000\n");
}

// A one-vector codebook of a one-vector training set is that vector, with its
// frequency and name, so the file is known byte for byte.
TEST_F(Tool, SingleFileModeWritesTheCodebook) {
  TrainingSetLayout layout;
  layout.blockSizeX = 2;
  layout.blockSizeY = 2;
  layout.bytesPerElement = 2;
  layout.maxValue = 1000;
  // 258 is stored as the bytes 01 02, so a swapped byte order would show, and 1000 needs the two
  // bytes per element.
  layout.vectors = {{{1, 258, 1000, 0}, 7, "blk"}};
  std::string set = Write("one.ts", layout);
  ProcessResult run = RunTarven({"-C", "-S1", "-Q0", set, dir.Path("book")});
  EXPECT_EQ(run.out, "Error = 0.000000\n");
  EXPECT_EQ(run.status, 0);
  // The header values are block size 2 by 2, one vector, total frequency 7, 2 bytes per element,
  // 0, maximum 1000 and 0. The NUL after the name is built as a std::string because a NUL inside a
  // literal would cut the text short there.
  std::string expected = "VQ CODEBOOK 2.0\n2\n2\n1\n7\n2\n0\n1000\n0\n" + std::string(37, '-') +
                         "\nblk" + std::string(1, '\0') + BigEndian(1, 2) + BigEndian(258, 2) +
                         BigEndian(1000, 2) + BigEndian(0, 2) + BigEndian(7, 4);
  EXPECT_EQ(ReadFileBytes(dir.Path("book.cb")), expected);
}

TEST_F(Tool, SingleFileModeNeedsAName) {
  ProcessResult run = RunTarven({"-C", "-S3", ThreeVectors()});
  EXPECT_EQ(run.out, "ERROR: codebook name not specified\n");
  EXPECT_EQ(run.status, 255);
}

// Keys come only from the console: bytes on a pipe, Escape among them, are
// left unread and the loop runs its N codebooks (Escape at a terminal is in
// terminal_test.cpp).
TEST_F(Tool, KeysFromAPipeAreNotRead) {
  ProcessOptions options;
  // An octal escape ends after three digits, so c and d stay separate characters; a hexadecimal
  // escape would take them in.
  options.input = "ab\033cd";
  ProcessResult run = RunTarven({"-S3", "-N5", "-Q0", ThreeVectors()}, options);
  EXPECT_EQ(run.out, "0.000000\n0.000000\n0.000000\n0.000000\n0.000000\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(Tool, DrawsThatCannotCompleteAreRefused) {
  std::string set = ThreeVectors();
  ProcessResult run = RunTarven({"-S4", "-N1", set});
  EXPECT_EQ(run.err,
            "ERROR: Cannot draw 4 different codevectors: the training set has only 3 different "
            "vectors with a frequency above 0. Allow duplicates (-D) or lower the size (-S).\n");
  EXPECT_EQ(run.status, 255);
  // Only the status is checked, because with duplicates allowed the error depends on the draw.
  EXPECT_EQ(RunTarven({"-S4", "-N1", "-D", "-Q0", set}).status, 0);

  TrainingSetLayout binary;
  binary.blockSizeX = 2;
  // Two elements with the values 0 and 1 give 2 x 2 = 4 possible vectors, so S = 5 is one too
  // many.
  binary.maxValue = 1;
  binary.vectors = {{{0, 1}, 1, ""}};
  std::string small = Write("binary.ts", binary);
  run = RunTarven({"-W", "-S5", "-N1", small});
  EXPECT_EQ(run.err,
            "ERROR: Cannot draw 5 different codevectors: the vector space holds only 4 vectors. "
            "Allow duplicates (-D) or lower the size (-S).\n");
  // The whole space of 4 vectors with S = 4 covers the training vector.
  run = RunTarven({"-W", "-S4", "-N2", "-Q0", small});
  EXPECT_EQ(run.out, "0.000000\n0.000000\n");
}

TEST_F(Tool, WholeSpaceCodebooksHaveFrequencyOne) {
  TrainingSetLayout layout;
  layout.maxValue = 3;
  // One element from 0 to 3 makes a space of four vectors. S = 4 without duplicates must therefore
  // take each once, although the training set holds only the vector 2.
  layout.vectors = {{{2}, 5, "x"}};
  std::string set = Write("space.ts", layout);
  ProcessResult run = RunTarven({"-W", "-C", "-S4", "-Q0", set, dir.Path("all")});
  EXPECT_EQ(run.out, "Error = 0.000000\n");
  std::string book = ReadFileBytes(dir.Path("all.cb"));
  // A record here is 6 bytes: the NUL of an empty name, one element byte and four frequency bytes.
  // Taking the last 4 * 6 bytes avoids parsing the header.
  std::string records = book.substr(book.size() - 4 * 6);
  std::vector<int> elements;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records.substr(i * 6, 1), std::string(1, '\0'));
    elements.push_back(static_cast<unsigned char>(records[i * 6 + 1]));
    EXPECT_EQ(records.substr(i * 6 + 2, 4), BigEndian(1, 4));
  }
  // The order of the codevectors depends on the draw, so the elements are sorted before comparing.
  std::sort(elements.begin(), elements.end());
  EXPECT_EQ(elements, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Tool, InputTheDrawCannotUseIsRefused) {
  TrainingSetLayout zero;
  zero.vectors = {{{1}, 0, ""}, {{2}, 0, ""}};
  ProcessResult run = RunTarven({"-S1", "-N1", Write("zero.ts", zero)});
  EXPECT_EQ(run.err,
            "ERROR: The total frequency of the training set is 0; it must be at least 1.\n");
  EXPECT_EQ(run.status, 255);

  TrainingSetLayout negative;
  // The total is 3 - 1 = 2, which passes the check for a total of at least 1, so the negative
  // value has to be found per vector. The message counts vectors from 0.
  negative.vectors = {{{1}, 3, ""}, {{2}, -1, ""}};
  run = RunTarven({"-S1", "-N1", Write("negative.ts", negative)});
  EXPECT_EQ(run.err, "ERROR: Training vector 1 has a negative frequency (-1).\n");
  EXPECT_EQ(run.status, 255);

  TrainingSetLayout emptySpace;
  // Elements start at 0, so a maximum of -1 leaves no value to draw under -W.
  emptySpace.maxValue = -1;
  emptySpace.vectors = {{{1}, 3, ""}};
  run = RunTarven({"-W", "-S1", "-N1", Write("space.ts", emptySpace)});
  EXPECT_EQ(run.err, "ERROR: MaxValue is -1; the whole vector space is empty.\n");
  EXPECT_EQ(run.status, 255);
}

TEST_F(Tool, WeightedErrorOfATwoVectorSet) {
  // Vectors (0) freq 1 and (4) freq 3, S = 1 without duplicates: the codebook
  // is one of them; the error is 3*16/4 = 12 or 1*16/4 = 4.
  TrainingSetLayout layout;
  layout.vectors = {{{0}, 1, ""}, {{4}, 3, ""}};
  ProcessResult run = RunTarven({"-S1", "-N20", "-Q0", Write("two.ts", layout)});
  EXPECT_EQ(run.status, 0);
  // Each of the 20 draws may pick either vector, so only the sum of the two counts is fixed.
  // Neither text is the tail of the other, so no line is counted twice.
  EXPECT_EQ(CountLines(run.out, "12.000000\n") + CountLines(run.out, "4.000000\n"), 20) << run.out;
}

TEST_F(Tool, FullDevicesFailLoudly) {
  std::string set = ThreeVectors();
  // /dev/full opens normally but fails writes with "no space left", so the error can appear only
  // when data is written or flushed. The device already exists, hence -O.
  ProcessResult run = RunTarven({"-S3", "-N3", "-Q0", "-O", set, "/dev/full"});
  EXPECT_EQ(run.err, "ERROR: Couldn't write the file: /dev/full\n");
  EXPECT_EQ(run.status, 255);
  // The shell receives the binary as $0 and the set as $1. exec replaces the shell, so the status
  // is the tool's own, and standard error is still captured.
  run = RunProcess("/bin/sh", {"-c", "exec \"$0\" -S3 -N3 \"$1\" >/dev/full", TarvenBinary(), set});
  EXPECT_EQ(run.err, "ERROR: Couldn't write to standard output.\n");
  EXPECT_EQ(run.status, 255);
  std::string book = dir.Path("book.cb");
  // The tool writes to book.cb, so a link of that name leads its output to the full device.
  ASSERT_EQ(symlink("/dev/full", book.c_str()), 0);
  run = RunTarven({"-C", "-O", "-S3", "-Q0", set, dir.Path("book")});
  // The error figure is still printed although saving the codebook then fails.
  EXPECT_EQ(run.out, "Error = 0.000000\n");
  EXPECT_EQ(run.err, "ERROR: Couldn't write the file: " + book + "\n");
  EXPECT_EQ(run.status, 255);
}

}  // namespace

namespace {

const std::string Camera = std::string(TARVEN_SOURCE_DIR) + "/data/camera.ts";

// A stream given by name is read as given and once, from its first byte:
// standard input as /dev/stdin (a pipe, or a file behind it) and a FIFO
// without an extension give the lines of the file itself under one seed.
TEST_F(Tool, StreamsAreReadAsGivenWithoutTheExtension) {
  ProcessOptions seeded;
  seeded.environment = {"TARVEN_SEED=7"};
  const ProcessResult reference = RunTarven({"-N3", "-Q0", Camera}, seeded);
  ASSERT_EQ(reference.status, 0) << reference.err;
  ProcessOptions piped = seeded;
  piped.input = ReadFileBytes(Camera);
  const std::string fifo = dir.Path("stream");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string seed = "TARVEN_SEED=7";
  const ProcessResult runs[] = {
      RunTarven({"-N3", "-Q0", "/dev/stdin"}, piped),
      RunProcess("/bin/sh",
                 {"-c", "exec \"$0\" -N3 -Q0 /dev/stdin < \"$1\"", TarvenBinary(), Camera}, seeded),
      // The writer gives up after a while if the tool never opens the FIFO.
      RunProcess("/bin/sh",
                 {"-c", "timeout 20 cat \"$1\" > \"$2\" & exec \"$0\" -N3 -Q0 \"$2\"",
                  TarvenBinary(), Camera, fifo},
                 seeded),
  };
  for (const ProcessResult &run : runs) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, reference.out);
    EXPECT_EQ(run.status, 0);
  }
  // A plain file without an extension keeps the name rules.
  WriteFileBytes(dir.Path("plain"), ReadFileBytes(Camera));
  ProcessResult run = RunTarven({"-N1", "-Q0", dir.Path("plain")});
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + dir.Path("plain.ts") + "\n");
  EXPECT_EQ(run.status, 255);
}

// A directory and a compressed file are named for what they are.
TEST_F(Tool, DirectoriesAndCompressedFilesAreNamed) {
  const std::string folder = dir.Path("sets.d");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Named without an extension too, while no file has the extended name.
  const std::string bare = dir.Path("sets");
  ASSERT_EQ(mkdir(bare.c_str(), 0700), 0);
  const std::string shadowed = dir.Path("camera");
  ASSERT_EQ(mkdir(shadowed.c_str(), 0700), 0);
  WriteFileBytes(shadowed + ".ts", ReadFileBytes(Camera));
  ProcessResult found = RunTarven({"-N1", "-Q0", shadowed});
  EXPECT_EQ(found.status, 0) << found.err;
  const std::string packed = dir.Path("set.ts.gz");
  WriteFileBytes(packed, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  struct Case {
    std::string name, err;
  } cases[] = {
      {folder, "ERROR: " + folder + " is a directory\n"},
      {bare, "ERROR: " + bare + " is a directory\n"},
      {packed, "NOTE: " + packed + " is gzip-compressed; decompress it first (gunzip -k " + packed +
                   ").\nERROR: No version number found in header.\n"},
  };
  for (const Case &c : cases) {
    ProcessResult run = RunTarven({"-N1", "-Q0", c.name});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 255);
  }
}

}  // namespace
