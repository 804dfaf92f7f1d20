// vqtool on a big input: a photograph-like 4096 x 4096 grey image in 4 x 4
// blocks (about 600,000 different vectors). Every command is timed as the
// real program runs it, beside the time of reading its input in-process.
//   vqtool-bench [side]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cb.h"
#include "memctrl.h"
#include "vqtool.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Smooth shading, edges and a fine texture whose strength varies across
// the picture, as in a photograph: flat skies repeat, grass does not.
void MakePhoto(GreyImage *image, int side) {
  // The dimensions are set before the allocation, which gets nothing but the image to learn its
  // size from.
  image->Width = image->Height = side;
  image->MaxValue = 255;
  AllocateGreyPixels(image);
  unsigned state = 12345;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Both run from 0 to just below 1, so shading and texture zones scale with the picture,
      // while the objects below keep their size of 700 x 500 pixels at any side.
      const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
      double value = 128 + 60 * std::sin(6 * u + 2 * v) + 40 * std::cos(9 * v - 3 * u * v);
      // Integer division numbers the tiles: the tile at the origin has 0 + 0 and is brightened,
      // its right neighbour has 1 + 0 and is not.
      if ((x / 700 + y / 500) % 3 == 0) value += 50;  // objects with edges
      // Unsigned arithmetic wraps modulo 2 to the 32nd, as this generator needs. The noise takes
      // bits 16 to 23, since the lowest bits of such a generator repeat after short periods.
      state = state * 1103515245u + 12345u;
      // Gives a strength of 0, 4, 10 or 14. The noise factor lies between -0.5 and 0.5, so the
      // strongest texture moves a pixel by at most 7 either way, and where it is 0 the shading
      // stays smooth.
      const double texture = (u > 0.55 ? 10.0 : 0.0) + (v > 0.7 ? 4.0 : 0.0);
      value += texture * (static_cast<double>(state >> 16 & 0xFF) / 255.0 - 0.5);
      // The sum can reach 128 + 60 + 40 + 50 + 7 = 285, so it is clamped before it is rounded and
      // stored. The index is widened to 64 bits before the multiplication.
      SetGreySample(image, static_cast<int64_t>(y) * side + x,
                    static_cast<VectorElement>(value < 0     ? 0
                                               : value > 255 ? 255
                                                             : std::lround(value)));
    }
  }
}

// The time includes starting the shell and the program. A command that fails ends the benchmark at
// once, so no figure comes from a broken run.
double RunCommand(const std::string &command) {
  Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return Seconds(start);
}

// A command of 3 s beside a reading time of 1.5 s prints as 2.0 x reading.
void Report(const char *what, double seconds, double reading) {
  std::printf("%-44s %8.3f s  %6.1f x reading\n", what, seconds, seconds / reading);
}

}  // namespace

int main(int argc, char **argv) {
  // At 4096 the picture has 1024 x 1024 = 1,048,576 blocks of 4 x 4.
  const int side = argc > 1 ? std::atoi(argv[1]) : 4096;
  const std::string dir = "/tmp/vqtool-bench-" + std::to_string(getpid());
  const std::string tool = VQTOOL_BINARY;
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  GreyImage photo;
  MakePhoto(&photo, side);
  const std::string pgm = dir + "/photo.pgm", png = dir + "/photo.png";
  WriteGreyImage(pgm.c_str(), &photo, 1);
  WriteGreyImage(png.c_str(), &photo, 1);
  FreeGreyImage(&photo);

  // Reading the inputs in-process: the yardsticks.
  Clock::time_point start = Clock::now();
  GreyImage read;
  ReadGreyImage(pgm.c_str(), false, &read);
  const double readPgm = Seconds(start);
  FreeGreyImage(&read);
  start = Clock::now();
  ReadGreyImage(png.c_str(), false, &read);
  const double readPng = Seconds(start);
  FreeGreyImage(&read);

  const std::string ts = dir + "/photo.ts";
  // Timed here, ahead of its line in the report, because the training set it writes is needed for
  // the next yardstick and as input to the later commands.
  const double fromPgm = RunCommand(tool + " -O from-image " + pgm + " 4 4 " + ts);
  start = Clock::now();
  Codebook set;
  ReadCodebook(ts.c_str(), &set);
  const double readTs = Seconds(start);
  std::printf("%dx%d image, 4x4 blocks: %d different vectors of %d\n", side, side, set.CodebookSize,
              set.TotalFreq);
  FreeCodebook(&set);
  // From here on this process holds no image or codebook; the rest of the work is done by the
  // commands.
  checkmemory();

  std::printf("reading in-process: PGM %.3f s, PNG %.3f s, training set %.3f s\n", readPgm, readPng,
              readTs);
  Report("from-image photo.pgm (vs reading the PGM)", fromPgm, readPgm);
  Report("from-image photo.png (vs reading the PNG)",
         RunCommand(tool + " -O from-image " + png + " 4 4 " + ts), readPng);
  Report("from-image - < photo.pgm (vs reading the PGM)",
         RunCommand(tool + " -O from-image - 4 4 " + ts + " < " + pgm), readPgm);
  // The output goes to /dev/null, so the text is still produced but no file is written.
  Report("info (vs reading the set)", RunCommand(tool + " info " + ts + " > /dev/null"), readTs);
  Report("print > file (vs reading the set)",
         RunCommand(tool + " print " + ts + " > " + dir + "/photo.txt"), readTs);
  Report("csv > file (vs reading the set)",
         RunCommand(tool + " csv " + ts + " > " + dir + "/photo.csv"), readTs);
  // Reads the file written by the csv command just before, so the two must keep this order.
  Report("from-csv photo.csv (vs reading the set)",
         RunCommand(tool + " -O from-csv " + dir + "/photo.csv " + dir + "/back.ts 4 4"), readTs);
  Report("to-image photo.png (vs reading the set)",
         RunCommand(tool + " -O to-image " + ts + " " + dir + "/mosaic.png"), readTs);
  Report("to-image photo.pgm (vs reading the set)",
         RunCommand(tool + " -O to-image " + ts + " " + dir + "/mosaic.pgm"), readTs);
  return std::system(("rm -rf " + dir).c_str()) == 0 ? 0 : 1;
}
