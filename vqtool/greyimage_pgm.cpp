// Grey images read from PGM files and written as binary PGM files.
#include "file.h"
#include "memctrl.h"
#include "vqtool.h"

// Fills the image row by row, top row first, and sets its size and MaxValue only after the last
// row. The caller owns Pixels afterwards and releases it with FreeGreyImage; an array already
// there would be overwritten, so pass an image that holds none.
void ReadGreyImage(const char *name, bool convertColour, GreyImage *image) {
  (void)convertColour;  // a PGM image has no colour to convert
  PgmImage pgm;
  OpenPgmImage(name, &pgm);
  // The samples fit in what is left of the file (OpenPgmImage checks it).
  const int64_t samples = static_cast<int64_t>(pgm.Width) * pgm.Height;
  image->Pixels = ALLOCATE_ARRAY(VectorElement, samples);
  for (int32_t y = 0; y < pgm.Height; ++y)
    ReadPgmRow(&pgm, image->Pixels + static_cast<int64_t>(y) * pgm.Width);
  CloseFile(pgm.File);
  image->Width = pgm.Width;
  image->Height = pgm.Height;
  image->MaxValue = pgm.MaxValue;
}

void WriteGreyImage(const char *name, const GreyImage *image, int overwrite) {
  if (image->MaxValue < 1 || image->MaxValue > 65535)
    VqtoolFail("ERROR: A PGM image holds samples up to 1..65535, not %d.\n", image->MaxValue);
  // Widened before multiplying: 50000 x 50000 is 2500000000, more than an int32_t holds.
  const int64_t samples = static_cast<int64_t>(image->Width) * image->Height;
  // Checked before the file is opened, so a bad sample is reported before any output exists.
  // Samples count from 1, row by row: at width 4, i = 5 is sample 6, the second of the second row.
  for (int64_t i = 0; i < samples; ++i)
    if (image->Pixels[i] < 0 || image->Pixels[i] > image->MaxValue)
      VqtoolFail("ERROR: Sample %lld is %d, outside 0..%d.\n", static_cast<long long>(i + 1),
                 image->Pixels[i], image->MaxValue);
  const int bytes = image->MaxValue > 255 ? 2 : 1;
  unsigned char *row = ALLOCATE_ARRAY(unsigned char, static_cast<int64_t>(image->Width) * bytes);
  std::FILE *file = OpenFile(name, CreateForWriting, overwrite);
  // The one newline after maxval ends the header; the next byte is already a sample.
  std::fprintf(file, "P5\n%d %d\n%d\n", image->Width, image->Height, image->MaxValue);
  for (int32_t y = 0; y < image->Height; ++y) {
    const VectorElement *samplesOfRow = image->Pixels + static_cast<int64_t>(y) * image->Width;
    for (int32_t x = 0; x < image->Width; ++x) {
      if (bytes == 2) {
        // Most significant byte first: 300 is stored as 1, 44.
        row[2 * x] = static_cast<unsigned char>(samplesOfRow[x] >> 8);
        row[2 * x + 1] = static_cast<unsigned char>(samplesOfRow[x] & 0xFF);
      } else {
        row[x] = static_cast<unsigned char>(samplesOfRow[x]);
      }
    }
    std::fwrite(row, 1, static_cast<size_t>(image->Width) * bytes, file);
  }
  deallocate(row);
  CloseWrittenFile(file, name);
}

void FreeGreyImage(GreyImage *image) {
  deallocate(image->Pixels);
  // Cleared so that no pointer to the released pixels remains.
  image->Pixels = nullptr;
  image->Width = 0;
  image->Height = 0;
  image->MaxValue = 0;
}
