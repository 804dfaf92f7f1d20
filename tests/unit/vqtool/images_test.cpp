// from-image and to-image: training sets of the blocks of PGM images, the
// refusal of damaged and hostile images, and the mosaic of a file's vectors.
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Images = VqtoolTest;

// 5 x 5 samples cut into 2 x 2 blocks: four whole blocks, the last column
// and row dropped; the block at the lower right repeats the first one.
const std::vector<int> FiveByFive = {
    1,  2,  3, 4, 9,  //
    5,  6,  7, 8, 9,  //
    10, 11, 1, 2, 9,  //
    12, 13, 5, 6, 9,  //
    9,  9,  9, 9, 9,
};
// Elements run row by row within a block: the first block has 1,2 above 5,6. It occurs twice,
// hence frequency 2, and the frequencies add up to the four whole blocks.
const char *const FiveByFiveCsv =
    "e1,e2,e3,e4,freq\n"
    "1,2,5,6,2\n"
    "3,4,7,8,1\n"
    "10,11,12,13,1\n";

// One image in four encodings must give the same three vectors, apart from the scale of the
// samples.
TEST_F(Images, BlocksRowByRowWithEqualBlocksMerged) {
  // Sample 1 becomes 300, which is 0x012C; read with its bytes swapped it would be 11265, so a
  // wrong byte order shows.
  std::vector<int> wide;  // the same image in 16-bit samples, both bytes in use
  for (int sample : FiveByFive) wide.push_back(sample * 300);
  // The bytes per element follow maxval and not the file format: the P2 image with maxval 3900
  // needs 2 although its samples are text. 3900 is also the largest sample, 13 * 300, so a sample
  // equal to maxval must pass.
  struct Case {
    std::string image;
    int maxValue, bytesPerElement, scale;
  } cases[] = {
      {Pgm("P5", 5, 5, 255, FiveByFive), 255, 1, 1},
      {Pgm("P2", 5, 5, 15, FiveByFive), 15, 1, 1},
      {Pgm("P5", 5, 5, 65535, wide), 65535, 2, 300},
      {Pgm("P2", 5, 5, 3900, wide), 3900, 2, 300},
  };
  for (const Case &c : cases) {
    std::string image = Write("blocks.pgm", c.image);
    std::string out = dir.Path("blocks.ts");
    // Each case writes the same output, so -O is needed from the second one on.
    RunResult run = Run({"-O", "from-image", image, "2", "2", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    Codebook ts = ReadBack(out);
    EXPECT_STREQ(ts.VersionString, "VQ TRAINING SET 2.0");
    EXPECT_EQ(ts.BlockSizeX, 2);
    EXPECT_EQ(ts.BlockSizeY, 2);
    EXPECT_EQ(ts.MaxValue, c.maxValue);
    EXPECT_EQ(ts.BytesPerElement, c.bytesPerElement);
    // Counts the blocks, 2 + 1 + 1, not the different vectors.
    EXPECT_EQ(ts.TotalFreq, 4);
    // Only the file name goes in, without its directory.
    EXPECT_STREQ(ts.GenerationMethod, "2x2 blocks of blocks.pgm");
    const std::vector<std::vector<int>> expected = {{1, 2, 5, 6}, {3, 4, 7, 8}, {10, 11, 12, 13}};
    const int freq[] = {2, 1, 1};
    // ASSERT stops the test here, since the loop below would read past the end of a shorter Book.
    ASSERT_EQ(ts.CodebookSize, 3);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(ts.Book[i].Vector[k], expected[i][k] * c.scale);
      EXPECT_EQ(ts.Book[i].Freq, freq[i]);
    }
    FreeCodebook(&ts);
  }
}

TEST_F(Images, OneRowBlocksAndWholeImageBlock) {
  std::string image = Write("i.pgm", Pgm("P5", 5, 5, 255, FiveByFive));
  RunResult run = Run({"from-image", image, "5", "1", dir.Path("rows.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  // No column is dropped, as the width is one whole block. The row of nines comes last although 9
  // is less than 10 and 12, so vectors keep the order of the image and are not sorted.
  EXPECT_EQ(Run({"csv", dir.Path("rows.ts")}).out,
            "e1,e2,e3,e4,e5,freq\n1,2,3,4,9,1\n5,6,7,8,9,1\n10,11,1,2,9,1\n12,13,5,6,9,1\n"
            "9,9,9,9,9,1\n");
  run = Run({"from-image", image, "5", "5", dir.Path("all.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  Codebook ts = ReadBack(dir.Path("all.ts"));
  EXPECT_EQ(ts.CodebookSize, 1);
  // Index 24 is the last of the 25 elements, row 4 and column 4.
  EXPECT_EQ(ts.Book[0].Vector[24], 9);
  FreeCodebook(&ts);
}

TEST_F(Images, CommentsAndWhiteSpaceInTheHeaderAndPlainSamples) {
  // Reads as width 2, height 1, maxval 7 and samples 3 and 4. Comments stand after the magic,
  // between header fields and among the samples; a tab and a CR LF separate fields, and the last
  // sample ends with the file.
  std::string image = Write("c.pgm",
                            "P2 # plain\n# a comment line\n2\t# width\n1\r\n"
                            "#maxval next\n7\n 3\n# inside the samples\n 4");
  RunResult run = Run({"from-image", image, "1", "1", dir.Path("c.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Run({"csv", dir.Path("c.ts")}).out, "e1,freq\n3,1\n4,1\n");
}

// Every hostile image is refused with its message, and none makes the run
// ask for a block larger than the file: the test heap refuses any request
// above 1 MiB, which would end the run with status 1 instead.
TEST_F(Images, DamagedAndHostileImagesAreRefused) {
  const std::string i = dir.Path("bad.pgm");
  // The byte counts in the messages are lower bounds. Three plain samples need 5 bytes, three
  // digits and two separators, so "1 2" fails by size, while the version padded with spaces passes
  // that check and fails on the missing third sample. With maxval 256 a raw sample takes two
  // bytes, so 2 x 2 samples need 8. The pixel limit 268435456 is 16384 x 16384, which 16385 x
  // 16384 exceeds by a single column.
  struct Case {
    std::string bytes, err;
    // The side of the square block. With "1" every sample is a block; the cases about incomplete
    // blocks give "2".
    const char *block = "1";
  } cases[] = {
      {"", "ERROR: " + i + " is not a grey PGM or a PNG image (PGM begins with P2 or P5).\n"},
      {"GIF89a", "ERROR: " + i + " is not a grey PGM or a PNG image (PGM begins with P2 or P5).\n"},
      {"P4\n1 1\n\x80",
       "ERROR: " + i + " is not a grey PGM or a PNG image (PGM begins with P2 or P5).\n"},
      {"P6\n1 1\n255\nabc",
       "ERROR: " + i +
           " is a colour (PPM) image; make it grey first (vqtool grey IMAGE grey.pgm), or "
           "give --grey to take its luma.\n"},
      {"P5", "ERROR: Bad PGM header in " + i + ": the width is missing.\n"},
      {"P5\n# only a comment", "ERROR: Bad PGM header in " + i + ": the width is missing.\n"},
      {"P5 4", "ERROR: Bad PGM header in " + i + ": the height is missing.\n"},
      {"P5 x 4 255 ", "ERROR: Bad PGM header in " + i + ": the width is not a number.\n"},
      {"P5 4 -4 255 ", "ERROR: Bad PGM header in " + i + ": the height is not a number.\n"},
      {"P5 4 4x 255 ", "ERROR: Bad PGM header in " + i + ": the height is not a number.\n"},
      {"P5 4 4 255#\n", "ERROR: Bad PGM header in " + i + ": the maxval is not a number.\n"},
      {"P5 4 4 255", "ERROR: Truncated image data in " + i + ": no samples.\n"},
      {"P5 99999999999 4 255 ", "ERROR: Bad PGM header in " + i + ": the width is too large.\n"},
      {"P5 0 4 255 ", "ERROR: Bad PGM header in " + i + ": the image is 0 x 4 pixels.\n"},
      {"P5 4 4 0 ", "ERROR: Bad PGM header in " + i + ": maxval must be from 1 to 65535 (0).\n"},
      {"P5 4 4 65536 ",
       "ERROR: Bad PGM header in " + i + ": maxval must be from 1 to 65535 (65536).\n"},
      // Too many pixels are refused from the header, before the samples.
      {"P5 2147483647 2147483647 65535 abcd",
       "ERROR: " + i + " is too large: 2147483647 x 2147483647 pixels, more than 268435456.\n"},
      {"P5 100000 100000 255 " + std::string(1000, 'x'),
       "ERROR: " + i + " is too large: 100000 x 100000 pixels, more than 268435456.\n"},
      // Refused before the file is read: its 2 MiB would be a block beyond
      // the test heap's limit.
      {"P5\n# a comment\n16385 16384 255\n" + std::string(2 << 20, 'x'),
       "ERROR: " + i + " is too large: 16385 x 16384 pixels, more than 268435456.\n"},
      {"P5 10000 10000 255 " + std::string(1000, 'x'),
       "ERROR: Truncated image data in " + i +
           ": 10000 x 10000 samples need 100000000 bytes, 1000 are left.\n"},
      {"\x1f\x8b\x08\x00", "NOTE: " + i + " is gzip-compressed; decompress it first (gunzip -k " +
                               i + ").\nERROR: " + i +
                               " is not a grey PGM or a PNG image (PGM begins with P2 or P5).\n"},
      {"P5 2 2 255 abc",
       "ERROR: Truncated image data in " + i + ": 2 x 2 samples need 4 bytes, 3 are left.\n"},
      {"P5 2 2 256 abcdefg",
       "ERROR: Truncated image data in " + i + ": 2 x 2 samples need 8 bytes, 7 are left.\n"},
      {"P2 3 1 255\n1 2",
       "ERROR: Truncated image data in " + i + ": 3 x 1 samples need 5 bytes, 3 are left.\n"},
      {"P2 3 1 255\n1      2",
       "ERROR: Truncated image data in " + i + ": it ends after 2 of 3 samples.\n"},
      {"P2 2 1 255\n1 x   ", "ERROR: Bad sample in " + i + ": sample 2 is not a number.\n"},
      {"P2 2 1 255\n1 2x  ", "ERROR: Bad sample in " + i + ": sample 2 is not a number.\n"},
      {"P2 2 1 255\n1 -2  ", "ERROR: Bad sample in " + i + ": sample 2 is not a number.\n"},
      {"P2 2 1 9\n1 10   ", "ERROR: Bad sample in " + i + ": sample 2 is 10, above maxval 9.\n"},
      {"P2 2 1 9\n1 99999999999   ",
       "ERROR: Bad sample in " + i + ": sample 2 is 99999, above maxval 9.\n"},
      {"P5 2 1 200\n\x05\xC9",
       "ERROR: Bad sample in " + i + ": sample 2 is 201, above maxval 200.\n"},
      {"P5 1 1 1000\n\x03\xE9",
       "ERROR: Bad sample in " + i + ": sample 1 is 1001, above maxval 1000.\n"},
      // A sample beyond the last whole block row is still checked.
      {"P5 2 3 200\n\x01\x02\x03\x04\x05\xFF",
       "ERROR: Bad sample in " + i + ": sample 6 is 255, above maxval 200.\n", "2"},
      {"P5 1 1 255\n\x01", "ERROR: The image (1 x 1) is smaller than one 2 x 2 block.\n", "2"},
  };
  for (const Case &c : cases) {
    WriteFileBytes(i, c.bytes);
    // Set after the image is written, so the limit of 1048576 bytes applies to the run and not to
    // preparing the file.
    testheap::LimitBlockSize(1 << 20);
    RunResult run = Run({"from-image", i, c.block, c.block, dir.Path("out.ts")});
    testheap::LimitBlockSize(0);
    EXPECT_EQ(run.status, 255) << c.bytes;
    EXPECT_EQ(run.err, c.err) << c.bytes;
    // No partial output may remain, even when the bad sample is the last one of the image.
    EXPECT_FALSE(ExistFile(dir.Path("out.ts").c_str()));
    // The next case rewrites the same path, so files that a refused run still holds are closed
    // now; TearDown does this only once, at the end of the test.
    CloseOpenedFiles();
    ResetMemory();
  }
  // A directory and a missing file cannot be written as bytes in the table, so they are tried on
  // their own.
  RunResult run = Run({"from-image", dir.path(), "2", "2", dir.Path("out.ts")});
  EXPECT_EQ(run.err, "ERROR: " + dir.path() + " is a directory\n");
  run = Run({"from-image", dir.Path("none.pgm"), "2", "2", dir.Path("out.ts")});
  EXPECT_EQ(run.err, "ERROR: Cannot find the file: " + dir.Path("none.pgm") + "\n");
}

TEST_F(Images, OutputRules) {
  std::string image = Write("i.pgm", Pgm("P5", 5, 5, 255, FiveByFive));
  // These four bytes are no training set, so finding them unchanged after the refusal shows that
  // the run did not touch the file.
  std::string out = Write("out.ts", "keep");
  RunResult run = Run({"from-image", image, "2", "2", out});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: File already exists: " + out + "\n");
  EXPECT_EQ(ReadFileBytes(out), "keep");
  // Options are accepted after the file names too; the runs below give -O before the command.
  run = Run({"from-image", image, "2", "2", out, "-O"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Run({"csv", out}).out, FiveByFiveCsv);

  // The name differs from the input's only in case and still counts as the same file, as it would
  // be on a file system that ignores case. With -O given, an existing output cannot be the reason
  // for the refusal.
  run = Run({"-O", "from-image", image, "2", "2", dir.Path("I.PGM")});
  EXPECT_EQ(run.err, "ERROR: Input and output filenames should be different.\n");
  run = Run({"-O", "to-image", out, out});
  EXPECT_EQ(run.err, "ERROR: Input and output filenames should be different.\n");
  // The set must still read back whole: the refusal comes before the output, which is also the
  // input, is overwritten.
  EXPECT_EQ(Run({"csv", out}).out, FiveByFiveCsv);
}

TEST_F(Images, GenerationMethodNamesTheImageWithinTheHeaderLimit) {
  // 94 characters with the extension. The method keeps the first 64 of them, so ".pgm" is lost and
  // the text has 14 + 64 = 78 characters.
  const std::string longName = std::string(90, 'n') + ".pgm";
  std::string image = Write(longName, Pgm("P5", 1, 1, 255, {1}));
  RunResult run = Run({"from-image", image, "1", "1", dir.Path("o.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  Codebook ts = ReadBack(dir.Path("o.ts"));
  EXPECT_EQ(std::string(ts.GenerationMethod), "1x1 blocks of " + std::string(64, 'n'));
  // ts is filled again below, so its memory must be freed first.
  FreeCodebook(&ts);

  // A newline is valid in a file name on POSIX systems. It must come back as '?', which keeps the
  // method on one line.
  image = Write("a\nb.pgm", Pgm("P5", 1, 1, 255, {1}));
  run = Run({"-O", "from-image", image, "1", "1", dir.Path("o.ts")});
  ASSERT_EQ(run.status, 0) << run.err;
  ts = ReadBack(dir.Path("o.ts"));
  EXPECT_STREQ(ts.GenerationMethod, "1x1 blocks of a?b.pgm");
  FreeCodebook(&ts);
}

// Three 2 x 1 vectors scaled from 0..10: 5 becomes 128 (127.5 rounded up);
// the gap lines and the empty cell are white.
TEST_F(Images, MosaicPixelsScaledWithGapsAndZoom) {
  // With a maximum of 10, element v becomes v * 255 / 10, so 0 is black and 10 is white.
  std::string cb = WriteVectors("m.cb", 2, 1, 10, {{{0, 10}}, {{5, 10}}, {{10, 0}}}, CodebookFile);
  const std::string W = "\xFF";
  // Built from a count and a character, because a string made from the literal "\0" would be
  // empty.
  const std::string B = std::string(1, '\0');
  const std::string H = "\x80";
  // With c columns of blocks 2 wide the picture is 2c + (c - 1) pixels wide: 5 for two columns.
  // Asking for 7 columns gives only 3, one per vector, so 8 pixels. Zoom 2 enlarges the blocks but
  // not the gaps: 3 * 4 + 2 = 14.
  struct Case {
    std::vector<std::string> options;
    std::string pixels;
  } cases[] = {
      // Default: 2 columns (the smallest square that holds 3), 2 rows.
      {{}, "P5\n5 3\n255\n" + B + W + W + H + W + W + W + W + W + W + W + B + W + W + W},
      {{"1"}, "P5\n2 5\n255\n" + B + W + W + W + H + W + W + W + W + B},
      {{"7"}, "P5\n8 1\n255\n" + B + W + W + H + W + W + W + B},
      {{"--zoom=2", "3"},
       "P5\n14 2\n255\n" + B + B + W + W + W + H + H + W + W + W + W + W + B + B + B + B + W + W +
           W + H + H + W + W + W + W + W + B + B},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = {"-O", "to-image", cb, dir.Path("m.pgm")};
    // The options follow the file names, so --zoom must be recognised there, and a bare number
    // after the output is the column count.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    RunResult run = Run(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    // Compares the whole file, header included. On failure the number of options is printed to
    // help find the case.
    EXPECT_EQ(ReadFileBytes(dir.Path("m.pgm")), c.pixels) << c.options.size();
  }
}

TEST_F(Images, MosaicOfFilesWithoutARange) {
  // MaxValue 0: the largest element, 4, stands for white; negatives are black.
  std::string ts = WriteVectors("r.ts", 3, 1, 0, {{{-3, 2, 4}}}, TrainingSetFile, 4);
  RunResult run = Run({"to-image", ts, dir.Path("r.pgm")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The length 14, 11 bytes of header and 3 pixels, is given because the pixels begin with a zero
  // byte, which would otherwise end the string. Element 2 gives 2 * 255 / 4 = 127.5, rounded up to
  // 128, or 0x80.
  EXPECT_EQ(ReadFileBytes(dir.Path("r.pgm")), std::string("P5\n3 1\n255\n\0\x80\xFF", 14));

  std::string empty = WriteVectors("e.ts", 3, 1, 9, {});
  run = Run({"to-image", empty, dir.Path("e.pgm")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "ERROR: " + empty + " holds no vectors.\n");

  // One vector of a million elements, so the picture is a single block without gaps and each side
  // is 1000 * 64 = 64000. The product, 4096000000, is beyond a signed 32-bit integer, so the check
  // must not overflow.
  std::string big = WriteVectors("b.ts", 1000, 1000, 9, {{std::vector<int32_t>(1000000, 0)}});
  run = Run({"to-image", "--zoom=64", big, dir.Path("t.pgm")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err,
            "ERROR: The picture would be 64000 x 64000 pixels, more than 268435456 in all.\n");
  // The size is refused before any output file is left behind.
  EXPECT_FALSE(ExistFile(dir.Path("t.pgm").c_str()));
}

}  // namespace
