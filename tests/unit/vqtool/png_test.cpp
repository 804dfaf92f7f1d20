// PNG images: every bit depth and colour type, written here with libpng
// itself, gives what the same samples give as PGM; colour is refused or
// taken as its luma; damaged and hostile files are refused; the images
// vqtool writes read back.
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct PngLayout {
  int depth = 8;
  int colourType = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  std::vector<png_color> palette;  // for PNG_COLOR_TYPE_PALETTE
};

int Channels(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// samples: width x height pixels of Channels() values each, in the PNG's depth.
void WritePng(const std::string &path, int width, int height, const PngLayout &layout,
              const std::vector<int> &samples) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, layout.depth, layout.colourType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty())
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  png_write_info(png, info);
  if (layout.depth < 8) png_set_packing(png);
  const int channels = Channels(layout.colourType);
  const int bytes = layout.depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(height);
  std::vector<png_bytep> pointers;
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * channels; ++i) {
      int v = samples[static_cast<size_t>(y * width * channels + i)];
      if (bytes == 2) rows[y].push_back(static_cast<png_byte>(v >> 8));
      rows[y].push_back(static_cast<png_byte>(v & 0xFF));
    }
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// The file with new IHDR width and height and the chunk's CRC made to fit.
std::string WithSize(std::string png, uint32_t width, uint32_t height) {
  for (int k = 0; k < 4; ++k) {
    png[static_cast<size_t>(16 + k)] = static_cast<char>(width >> (24 - 8 * k));
    png[static_cast<size_t>(20 + k)] = static_cast<char>(height >> (24 - 8 * k));
  }
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(png.data() + 12), 17);
  for (int k = 0; k < 4; ++k)
    png[static_cast<size_t>(29 + k)] = static_cast<char>(crc >> (24 - 8 * k));
  return png;
}

using PngImages = VqtoolTest;

// 6 x 5 pixels in 2 x 2 blocks (the last row dropped), values spread over
// the whole range of the depth, the first block repeated at the end.
std::vector<int> GreySamples(int maxValue) {
  std::vector<int> samples;
  for (int i = 0; i < 30; ++i) samples.push_back((i * 7919 + i * i) % (maxValue + 1));
  for (int k : {0, 1, 6, 7}) samples[static_cast<size_t>(k + 4)] = samples[static_cast<size_t>(k)];
  samples[29] = maxValue;
  return samples;
}

TEST_F(PngImages, EveryGreyDepthAndLayoutGivesThePgmTrainingSet) {
  struct Case {
    int depth, colourType;
    bool interlaced;
  } cases[] = {
      {1, PNG_COLOR_TYPE_GRAY, false},       {2, PNG_COLOR_TYPE_GRAY, false},
      {4, PNG_COLOR_TYPE_GRAY, false},       {8, PNG_COLOR_TYPE_GRAY, false},
      {16, PNG_COLOR_TYPE_GRAY, false},      {1, PNG_COLOR_TYPE_GRAY, true},
      {16, PNG_COLOR_TYPE_GRAY, true},       {8, PNG_COLOR_TYPE_GRAY_ALPHA, false},
      {16, PNG_COLOR_TYPE_GRAY_ALPHA, true},
  };
  for (const Case &c : cases) {
    // Below 8 bits the samples are read as 8 bits: 0..2^depth-1 scaled to 0..255.
    const int maxValue = (1 << c.depth) - 1;
    const int readMax = c.depth == 16 ? 65535 : 255;
    const std::vector<int> grey = GreySamples(maxValue);
    std::vector<int> samples, scaled;
    for (int v : grey) {
      samples.push_back(v);
      if (c.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) samples.push_back(maxValue - v);  // ignored
      scaled.push_back(v * (readMax / maxValue));
    }
    PngLayout layout{c.depth, c.colourType, c.interlaced, {}};
    WritePng(dir.Path("g.png"), 6, 5, layout, samples);
    Write("g.pgm", Pgm(readMax > 255 ? "P5" : "P2", 6, 5, readMax, scaled));
    RunResult run = Run({"-O", "from-image", dir.Path("g.png"), "2", "2", dir.Path("png.ts")});
    ASSERT_EQ(run.status, 0) << c.depth << run.err;
    run = Run({"-O", "from-image", dir.Path("g.pgm"), "2", "2", dir.Path("pgm.ts")});
    ASSERT_EQ(run.status, 0) << run.err;
    Codebook fromPng = ReadBack(dir.Path("png.ts"));
    EXPECT_EQ(fromPng.MaxValue, readMax);
    FreeCodebook(&fromPng);
    EXPECT_EQ(Run({"csv", dir.Path("png.ts")}).out, Run({"csv", dir.Path("pgm.ts")}).out)
        << c.depth << " " << c.colourType;
  }
}

// The luma of colour pixels, rounded half up, the same from PNG and PPM.
TEST_F(PngImages, ColourIsRefusedOrTakenAsItsLuma) {
  const std::vector<std::vector<int>> pixels = {{255, 0, 0},  {0, 255, 0}, {0, 0, 255},
                                                {10, 20, 30}, {0, 0, 250}, {77, 77, 77}};
  std::vector<int> luma;
  for (const std::vector<int> &p : pixels)
    luma.push_back(static_cast<int>(std::floor(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] + 0.5)));
  ASSERT_EQ(luma, (std::vector<int>{76, 150, 29, 18, 29, 77}));

  std::vector<int> rgb, rgba, wide;
  std::vector<png_color> palette;
  std::vector<int> indices;
  for (const std::vector<int> &p : pixels) {
    rgb.insert(rgb.end(), p.begin(), p.end());
    rgba.insert(rgba.end(), p.begin(), p.end());
    rgba.push_back(128);
    for (int v : p) wide.push_back(v * 257);
    indices.push_back(static_cast<int>(palette.size()));
    palette.push_back(png_color{static_cast<png_byte>(p[0]), static_cast<png_byte>(p[1]),
                                static_cast<png_byte>(p[2])});
  }
  std::string ppm = "P6\n6 1\n255\n";
  for (int v : rgb) ppm += static_cast<char>(v);
  struct Case {
    std::string name;
    int depth, colourType;
    bool interlaced;
    const std::vector<int> *samples;
    int maxValue;
    std::string kind;
  } cases[] = {
      {"rgb.png", 8, PNG_COLOR_TYPE_RGB, false, &rgb, 255, "colour PNG"},
      {"rgba.png", 8, PNG_COLOR_TYPE_RGB_ALPHA, true, &rgba, 255, "colour PNG"},
      {"wide.png", 16, PNG_COLOR_TYPE_RGB, false, &wide, 65535, "colour PNG"},
      {"pal8.png", 8, PNG_COLOR_TYPE_PALETTE, false, &indices, 255, "palette PNG"},
      {"pal4.png", 4, PNG_COLOR_TYPE_PALETTE, false, &indices, 255, "palette PNG"},
      {"rgb.ppm", 0, 0, false, nullptr, 255, "colour (PPM)"},
  };
  for (const Case &c : cases) {
    const std::string path = dir.Path(c.name);
    PngLayout layout;
    layout.depth = c.depth;
    layout.colourType = c.colourType;
    layout.interlaced = c.interlaced;
    if (c.colourType == PNG_COLOR_TYPE_PALETTE) layout.palette = palette;
    if (c.samples == nullptr)
      Write(c.name, ppm);
    else
      WritePng(path, 6, 1, layout, *c.samples);
    RunResult run = Run({"-O", "from-image", path, "1", "1", dir.Path("c.ts")});
    EXPECT_EQ(run.status, 255) << c.name;
    EXPECT_EQ(run.err.substr(0, run.err.find(';')), "ERROR: " + path + " is a " + c.kind + " image")
        << c.name;
    // The refusal names the conversion first, then the option.
    EXPECT_LT(run.err.find("vqtool grey IMAGE grey.p"), run.err.find("--grey")) << run.err;
    EXPECT_NE(run.err.find("--grey"), std::string::npos);
    CloseOpenedFiles();
    ResetMemory();
    run = Run({"-O", "--grey", "from-image", path, "6", "1", dir.Path("c.ts")});
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    Codebook ts = ReadBack(dir.Path("c.ts"));
    EXPECT_EQ(ts.MaxValue, c.maxValue);
    ASSERT_EQ(ts.CodebookSize, 1);
    for (int k = 0; k < 6; ++k) {
      // 16 bits: the weights in thousandths, half rounded up, in whole numbers.
      const std::vector<int> &p = pixels[static_cast<size_t>(k)];
      const int64_t wideLuma = (int64_t{299} * p[0] * 257 + int64_t{587} * p[1] * 257 +
                                int64_t{114} * p[2] * 257 + 500) /
                               1000;
      EXPECT_EQ(ts.Book[0].Vector[k], c.maxValue == 65535 ? wideLuma : luma[static_cast<size_t>(k)])
          << c.name << " " << k;
    }
    const std::vector<int> measured(ts.Book[0].Vector, ts.Book[0].Vector + 6);
    FreeCodebook(&ts);  // the run's own memory check counts every block
    // vqtool grey writes the very samples --grey measured, as PGM and PNG.
    for (const char *ending : {".pgm", ".png"}) {
      const std::string grey = dir.Path(std::string("grey") + ending);
      run = Run({"-O", "grey", path, grey});
      ASSERT_EQ(run.status, 0) << c.name << run.err;
      EXPECT_EQ(run.out + run.err, "");
      ASSERT_EQ(Run({"-O", "from-image", grey, "6", "1", dir.Path("g.ts")}).status, 0);
      Codebook again = ReadBack(dir.Path("g.ts"));
      EXPECT_EQ(again.MaxValue, c.maxValue) << c.name << ending;
      EXPECT_EQ(std::vector<int>(again.Book[0].Vector, again.Book[0].Vector + 6), measured)
          << c.name << ending;
      FreeCodebook(&again);
    }
    // encode takes the same luma: the codebook of it codes the image exactly.
    const std::string book = WriteVectors(c.name + ".cb", 6, 1, c.maxValue, {{measured}},
                                          CodebookFile, c.maxValue > 255 ? 2 : 1);
    run = Run({"-O", "--grey", "encode", path, book, dir.Path("e.pgm")});
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.out.substr(0, 9), "0.000000\n");
    EXPECT_EQ(Run({"-O", "encode", path, book, dir.Path("e.pgm")}).status, 255);
    CloseOpenedFiles();
    ResetMemory();
  }
}

// Damaged and hostile files end in a message; none makes the run take a
// block larger than 1 MiB (which would end it with status 1).
TEST_F(PngImages, DamagedAndHostileFilesAreRefused) {
  WritePng(dir.Path("good.png"), 64, 64, PngLayout{}, std::vector<int>(64 * 64, 9));
  const std::string good = ReadFileBytes(dir.Path("good.png"));
  // A 2^20 x 2^20 header over the same few bytes: its size is refused.
  const std::string huge = WithSize(good, 1 << 20, 1 << 20);
  std::string badCrc = good;
  badCrc[40] = static_cast<char>(badCrc[40] ^ 0x55);
  const std::string f = dir.Path("bad.png");
  struct Case {
    std::string bytes, err;
  } cases[] = {
      {good.substr(0, 8), "ERROR: Bad PNG image " + f + ": the file ends inside the image.\n"},
      {good.substr(0, good.size() / 2),
       "ERROR: Bad PNG image " + f + ": the file ends inside the image.\n"},
      {huge, "ERROR: " + f + " is too large: 1048576 x 1048576 pixels, more than 268435456.\n"},
      // Refused from its header, before the file is read: its 2 MiB would
      // be a block beyond the test heap's limit.
      {huge + std::string(2 << 20, '\0'),
       "ERROR: " + f + " is too large: 1048576 x 1048576 pixels, more than 268435456.\n"},
  };
  for (const Case &c : cases) {
    WriteFileBytes(f, c.bytes);
    testheap::LimitBlockSize(1 << 20);
    RunResult run = Run({"-O", "from-image", f, "1", "1", dir.Path("o.ts")});
    testheap::LimitBlockSize(0);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, c.err);
    CloseOpenedFiles();
    ResetMemory();
  }
  // A damaged chunk, and a width within the limit that the data cannot fill.
  // 16384 x 16384 pixels need 256 MiB of rows, far more than a 64 x 64 file inflates to.
  const std::string inflated = WithSize(good, 1 << 14, 1 << 14);
  const std::string wide = WithSize(good, 128, 64);
  for (const std::string &bytes : {badCrc, wide, inflated}) {
    WriteFileBytes(f, bytes);
    testheap::LimitBlockSize(1 << 20);
    RunResult run = Run({"-O", "from-image", f, "1", "1", dir.Path("o.ts")});
    testheap::LimitBlockSize(0);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err.substr(0, 7), "ERROR: ") << run.err;
    EXPECT_FALSE(ExistFile(dir.Path("o.ts").c_str()));
    CloseOpenedFiles();
    ResetMemory();
  }
}

// What WriteGreyImage writes, ReadGreyImage reads back sample for sample:
// PNG in 8 or 16 bits, scaled to them, or PGM with MaxValue as it is.
TEST_F(PngImages, WrittenImagesReadBack) {
  struct Case {
    int maxValue;
    const char *ending;
    int storedTop;  // the top value in the file after scaling
  } cases[] = {{1, ".png", 255},       {15, ".png", 255},  {255, ".png", 255},
               {65535, ".png", 65535}, {100, ".png", 255}, {1000, ".png", 65535},
               {1000, ".pgm", 1000},   {200, ".PNG", 255}};
  for (const Case &c : cases) {
    GreyImage image;
    image.Width = 5;
    image.Height = 3;
    image.MaxValue = c.maxValue;
    AllocateGreyPixels(&image);
    for (int i = 0; i < 15; ++i) SetGreySample(&image, i, (i * c.maxValue) / 14);
    const std::string path = dir.Path(std::string("w") + c.ending);
    RunResult run = RunCaptured([&] { WriteGreyImage(path.c_str(), &image, 1); });
    ASSERT_FALSE(run.exited) << run.err;
    GreyImage back;
    run = RunCaptured([&] { ReadGreyImage(path.c_str(), false, &back); });
    ASSERT_FALSE(run.exited) << run.err;
    EXPECT_EQ(back.MaxValue, c.storedTop) << c.maxValue;
    ASSERT_EQ(back.Width * back.Height, 15);
    for (int i = 0; i < 15; ++i) {
      const int64_t expected =
          (int64_t{GreySample(&image, i)} * c.storedTop + c.maxValue / 2) / c.maxValue;
      EXPECT_EQ(GreySample(&back, i), expected) << c.maxValue << " " << i;
    }
    FreeGreyImage(&back);
    FreeGreyImage(&image);
  }
  GreyImage none;
  RunResult run = RunCaptured([&] { WriteGreyImage(dir.Path("w.jpg").c_str(), &none, 1); });
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.err, "ERROR: " + dir.Path("w.jpg") +
                         ": an image is written as PNG (.png) or PGM (.pgm, or - for standard "
                         "output); give one of these endings.\n");
}

// to-image writes PNG by the name; the PNG holds the PGM's pixels.
TEST_F(PngImages, MosaicAsPng) {
  std::string cb = WriteVectors("m.cb", 2, 1, 10, {{{0, 10}}, {{5, 10}}, {{10, 0}}}, CodebookFile);
  ASSERT_EQ(Run({"to-image", cb, dir.Path("m.png")}).status, 0);
  ASSERT_EQ(Run({"to-image", cb, dir.Path("m.pgm")}).status, 0);
  ASSERT_EQ(Run({"from-image", dir.Path("m.png"), "1", "1", dir.Path("a.ts")}).status, 0);
  ASSERT_EQ(Run({"from-image", dir.Path("m.pgm"), "1", "1", dir.Path("b.ts")}).status, 0);
  EXPECT_EQ(Run({"csv", dir.Path("a.ts")}).out, Run({"csv", dir.Path("b.ts")}).out);
  RunResult run = Run({"to-image", cb, dir.Path("m.gif")});
  EXPECT_EQ(run.status, 255);
  EXPECT_FALSE(ExistFile(dir.Path("m.gif").c_str()));
}

}  // namespace
