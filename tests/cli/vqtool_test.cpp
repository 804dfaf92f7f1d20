// vqtool end to end: the real binary, its streams, files and status, and
// the sample training sets in data/ made again by the commands that made
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.h"
#include "process.h"
#include "test_files.h"

namespace {

ProcessResult RunVqtool(const std::vector<std::string> &arguments) {
  return RunProcess(VQTOOL_BINARY, arguments);
}

class Vqtool : public ::testing::Test {
 protected:
  TempDir dir;
};

// 4 x 3 samples in 2 x 2 blocks: two blocks, the last row dropped.
const std::string SmallImage = std::string("P5\n4 3\n200\n") +
                               "\x01\x02\x03\x04"
                               "\x05\x06\x07\x08"
                               "\x09\x0A\x0B\x0C";

TEST_F(Vqtool, ImageToTrainingSetAndBack) {
  WriteFileBytes(dir.Path("small.pgm"), SmallImage);
  ProcessResult run = RunVqtool({"from-image", dir.Path("small.pgm"), "2", "2", dir.Path("s.ts")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  std::string nul(1, '\0');
  EXPECT_EQ(ReadFileBytes(dir.Path("s.ts")),
            "VQ TRAINING SET 2.0\n2\n2\n2\n2\n1\n0\n200\n0\n2x2 blocks of small.pgm\n" +
                std::string(37, '-') + "\n" + nul + "\x01\x02\x05\x06" + BigEndian(1, 4) + nul +
                "\x03\x04\x07\x08" + BigEndian(1, 4));

  run = RunVqtool({"info", dir.Path("s")});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\nCodebookSize:     2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nCentroid:         2 3 6 7\n"), std::string::npos) << run.out;

  run = RunVqtool({"print", dir.Path("s.ts")});
  EXPECT_EQ(run.out,
            "Codebook generated: 2x2 blocks of small.pgm\n"
            "Vectors=2, Totalfreq=2 \n"
            "0  : (f=1  , vm=4  )    1   2   5   6 \n"
            "1  : (f=1  , vm=6  )    3   4   7   8 \n");

  run = RunVqtool({"csv", dir.Path("s.ts")});
  EXPECT_EQ(run.out, "e1,e2,e3,e4,freq\n1,2,5,6,1\n3,4,7,8,1\n");
  EXPECT_EQ(run.status, 0);

  // The blocks side by side: 200 scales to 255, the gap is white.
  run = RunVqtool({"to-image", dir.Path("s.ts"), dir.Path("s.pgm")});
  EXPECT_EQ(run.status, 0) << run.err;
  auto grey = [](int v) { return static_cast<char>((v * 255 + 100) / 200); };
  std::string expected = "P5\n5 2\n255\n";
  for (int v : {1, 2, 200, 3, 4, 5, 6, 200, 7, 8}) expected += grey(v);
  EXPECT_EQ(ReadFileBytes(dir.Path("s.pgm")), expected);
}

TEST_F(Vqtool, CsvToTrainingSetForTarven) {
  WriteFileBytes(dir.Path("v.csv"), "x,y,count\n0,0,3\n10,20,1\n0,0,1\n");
  ProcessResult run = RunVqtool({"from-csv", "--freq", dir.Path("v.csv"), dir.Path("v.ts")});
  EXPECT_EQ(run.status, 0) << run.err;
  run = RunVqtool({"csv", dir.Path("v.ts")});
  EXPECT_EQ(run.out, "e1,e2,freq\n0,0,4\n10,20,1\n");
  // Two different vectors make the only codebook of size 2: error 0.
  run = RunProcess(TarvenBinary(), {"-S2", "-N1", "-Q0", dir.Path("v.ts")});
  EXPECT_EQ(run.out, "0.000000\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(Vqtool, UsageAndErrorsThroughTheRealExit) {
  ProcessResult run = RunVqtool({});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out.rfind("vqtool: makes and shows", 0), 0u);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(RunVqtool({"help"}).status, 0);

  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"info"}, "ERROR: Wrong number of arguments for info.\nUsage: vqtool info FILE\n"},
      {{"print", "a", "b"},
       "ERROR: Wrong number of arguments for print.\nUsage: vqtool print FILE\n"},
      {{"csv"},
       "ERROR: Wrong number of arguments for csv.\nUsage: vqtool csv [-O] FILE [OUT.csv]\n"},
      {{"from-image", "a.pgm"},
       "ERROR: Wrong number of arguments for from-image.\n"
       "Usage: vqtool from-image [-O] [--grey] IMAGE BX BY OUT.ts\n"},
      {{"from-csv", "a.csv"},
       "ERROR: Wrong number of arguments for from-csv.\n"
       "Usage: vqtool from-csv [-O] [--freq] [--max=N] [--header|--no-header] [--codebook] "
       "FILE.csv OUT.ts [BX BY]\n"},
      {{"to-image", "a", "b", "c", "d"},
       "ERROR: Wrong number of arguments for to-image.\n"
       "Usage: vqtool to-image [-O] [--zoom=N] FILE OUT.png|OUT.pgm|- [COLUMNS]\n"},
      {{"info", dir.Path("none")}, "ERROR: Cannot find the file: " + dir.Path("none") + "\n"},
  };
  for (const Case &c : cases) {
    run = RunVqtool(c.arguments);
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }

  WriteFileBytes(dir.Path("bad.pgm"), "P5 4 4 255\nabc");
  run = RunVqtool({"from-image", dir.Path("bad.pgm"), "2", "2", dir.Path("o.ts")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: Truncated image data in " + dir.Path("bad.pgm") +
                         ": 4 x 4 samples need 16 bytes, 3 are left.\n");
}

TEST_F(Vqtool, AnExistingOutputNeedsOverwrite) {
  WriteFileBytes(dir.Path("small.pgm"), SmallImage);
  WriteFileBytes(dir.Path("s.ts"), "keep");
  std::vector<std::string> make = {"from-image", dir.Path("small.pgm"), "2", "2", dir.Path("s.ts")};
  ProcessResult run = RunVqtool(make);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: File already exists: " + dir.Path("s.ts") + "\n");
  EXPECT_EQ(ReadFileBytes(dir.Path("s.ts")), "keep");
  make.push_back("-O");
  EXPECT_EQ(RunVqtool(make).status, 0);
  EXPECT_EQ(RunVqtool({"csv", dir.Path("s.ts")}).out, "e1,e2,e3,e4,freq\n1,2,5,6,1\n3,4,7,8,1\n");
}

// "-" reads an image or a CSV file from a pipe and writes a picture to
// standard output; the image's format is found from its first bytes.
TEST_F(Vqtool, StandardStreams) {
  ProcessOptions options;
  options.input = SmallImage;
  ProcessResult run =
      RunProcess(VQTOOL_BINARY, {"from-image", "-", "2", "2", dir.Path("p")}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(RunVqtool({"csv", dir.Path("p.ts")}).out, "e1,e2,e3,e4,freq\n1,2,5,6,1\n3,4,7,8,1\n");

  run = RunVqtool({"to-image", dir.Path("p.ts"), dir.Path("p.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  options.input = ReadFileBytes(dir.Path("p.png"));
  run = RunProcess(VQTOOL_BINARY, {"from-image", "-", "1", "1", dir.Path("back.ts")}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  run = RunVqtool({"to-image", dir.Path("p.ts"), "-"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 11), "P5\n5 2\n255\n");
  EXPECT_EQ(run.out.size(), 21u);

  options.input = "e1,e2,freq\n3,4,2\n";
  run = RunProcess(VQTOOL_BINARY, {"from-csv", "-", dir.Path("c.ts")}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(RunVqtool({"csv", dir.Path("c.ts")}).out, "e1,e2,freq\n3,4,2\n");
  options.input = "P5 9 9 255\nabc";
  run = RunProcess(VQTOOL_BINARY, {"from-image", "-", "2", "2", dir.Path("t.ts")}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ERROR: Truncated image data in standard input: 9 x 9 samples need 81 bytes, "
            "3 are left.\n");
}

// grey between the standard streams, and compressed bytes on standard input
// noted before the refusal of what they are not.
TEST_F(Vqtool, GreyAndCompressedStandardInput) {
  ProcessOptions options;
  options.input = std::string("P6\n2 1\n255\n\xFF\x00\x00\x0A\x14\x1E", 17);
  ProcessResult run = RunProcess(VQTOOL_BINARY, {"grey", "-", "-"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("P5\n2 1\n255\n") + "\x4C\x12");  // luma 76 and 18
  EXPECT_EQ(run.err, "");
  const std::string note =
      "NOTE: standard input is gzip-compressed; decompress it first (gunzip -c).\n";
  options.input = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01", 11);
  run = RunProcess(VQTOOL_BINARY, {"from-image", "-", "1", "1", dir.Path("i.ts")}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, note +
                         "ERROR: standard input is not a grey PGM or a PNG image (PGM begins "
                         "with P2 or P5).\n");
  run = RunProcess(VQTOOL_BINARY, {"from-csv", "-", dir.Path("c.ts")}, options);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err.substr(0, note.size() + 7), note + "ERROR: ") << run.err;
}

// The files in data/ are what its README says made them.
TEST_F(Vqtool, SampleTrainingSetsAreMadeByTheirCommands) {
  const std::string data = std::string(TARVEN_SOURCE_DIR) + "/data/";
  struct Case {
    const char *image, *block, *set;
  } cases[] = {
      {"camera.pgm", "4", "camera.ts"},
      {"grass.pgm", "4", "grass.ts"},
      {"camera.pgm", "2", "camera2x2.ts"},
  };
  for (const Case &c : cases) {
    ProcessOptions options;
    options.workingDirectory = data;
    std::string out = dir.Path(c.set);
    ProcessResult run =
        RunProcess(VQTOOL_BINARY, {"from-image", c.image, c.block, c.block, out}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFileBytes(out) == ReadFileBytes(data + c.set)) << c.set;
  }
}

// The research commands beside tarven on a shipped set, under one seed:
// best keeps the first lowest of the lines tarven prints, and error gives
// the figure tarven printed for the codebook it wrote.
TEST_F(Vqtool, BestAndErrorAgreeWithTarvenUnderOneSeed) {
  const std::string set = std::string(TARVEN_SOURCE_DIR) + "/data/camera2x2.ts";
  setenv("TARVEN_SEED", "4242", 1);
  for (const std::vector<std::string> &flags : {std::vector<std::string>{}, {"-D"}, {"-W"}}) {
    std::vector<std::string> loop = {"-N30", "-S64", "-Q0", set};
    loop.insert(loop.begin(), flags.begin(), flags.end());
    ProcessResult lines = RunTarven(loop);
    ASSERT_EQ(lines.status, 0) << lines.err;
    std::vector<double> errors;
    std::vector<std::string> texts;
    for (size_t at = 0; at < lines.out.size(); at = lines.out.find('\n', at) + 1) {
      errors.push_back(std::stod(lines.out.substr(at)));
      texts.push_back(lines.out.substr(at, lines.out.find('\n', at) + 1 - at));
    }
    ASSERT_EQ(errors.size(), 30u);
    const size_t first = std::min_element(errors.begin(), errors.end()) - errors.begin();
    char expected[64];
    std::snprintf(expected, sizeof expected, "Error = %f\nNumber = %zu\n", errors[first],
                  first + 1);

    // The same lines and the same codebook on any number of threads.
    std::string written;
    for (const char *threads : {"1", "3"}) {
      setenv("TARVEN_THREADS", threads, 1);
      std::vector<std::string> best = {"best", "-O", set, "64", "30", dir.Path("best.cb")};
      best.insert(best.begin() + 1, flags.begin(), flags.end());
      ProcessResult run = RunVqtool(best);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, expected) << threads;
      if (written.empty()) written = ReadFileBytes(dir.Path("best.cb"));
      EXPECT_EQ(ReadFileBytes(dir.Path("best.cb")), written) << threads;
      run = RunVqtool({"error", set, dir.Path("best.cb")});
      EXPECT_EQ(run.out, texts[first]) << threads;
    }
    unsetenv("TARVEN_THREADS");
  }
  ProcessResult single = RunTarven({"-C", "-S100", "-Q0", set, dir.Path("one.cb")});
  ASSERT_EQ(single.status, 0) << single.err;
  unsetenv("TARVEN_SEED");
  ProcessResult run = RunVqtool({"error", set, dir.Path("one.cb")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ("Error = " + run.out, single.out);
}

// The worked example of the README: a codebook for the photograph's 4 x 4
// blocks, drawn and refined, drawn as a picture and applied to the image.
// Every block of the image is a training vector counted by its frequency,
// so the image's mean squared error per pixel is the codebook's error.
TEST_F(Vqtool, WorkedExampleTrainsAndAppliesACodebook) {
  const std::string image = std::string(TARVEN_SOURCE_DIR) + "/data/camera.pgm";
  const std::string set = dir.Path("camera.ts");
  ASSERT_EQ(RunVqtool({"from-image", image, "4", "4", set}).status, 0);
  setenv("TARVEN_SEED", "1", 1);
  ProcessResult run = RunVqtool({"best", set, "64", "20", dir.Path("start.cb")});
  unsetenv("TARVEN_SEED");
  ASSERT_EQ(run.status, 0) << run.err;
  run = RunVqtool({"refine", "--iterations=5", set, dir.Path("start.cb"), dir.Path("book.cb")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5) << run.out;
  EXPECT_EQ(RunVqtool({"to-image", dir.Path("book.cb"), dir.Path("book.pgm")}).status, 0);
  ProcessResult coded = RunVqtool({"encode", image, dir.Path("book.cb"), dir.Path("coded.pgm")});
  ASSERT_EQ(coded.status, 0) << coded.err;
  ProcessResult error = RunVqtool({"error", "--psnr", set, dir.Path("book.cb")});
  EXPECT_EQ(coded.out, error.out);
  EXPECT_EQ(error.out.substr(0, error.out.find('\n') + 1), run.out.substr(run.out.rfind(' ') + 1));
  EXPECT_EQ(ReadFileBytes(dir.Path("coded.pgm")).substr(0, 15), "P5\n512 512\n255\n");
  // On standard output the image stays whole: its figures go to standard error.
  ProcessResult piped = RunVqtool({"encode", image, dir.Path("book.cb"), "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, ReadFileBytes(dir.Path("coded.pgm")));
  EXPECT_EQ(piped.err, error.out);
  ProcessResult indices = RunVqtool({"encode", "--indices", image, dir.Path("book.cb"), "-"});
  ASSERT_EQ(indices.status, 0) << indices.err;
  EXPECT_EQ(std::count(indices.out.begin(), indices.out.end(), '\n'), 128);
  EXPECT_EQ(indices.err, error.out);
  // A codebook output without an extension gets .cb, as tarven -C gives it.
  ASSERT_EQ(
      RunVqtool({"refine", "--iterations=1", set, dir.Path("book.cb"), dir.Path("again")}).status,
      0);
  EXPECT_TRUE(std::filesystem::exists(dir.Path("again.cb")));
}

}  // namespace
