// encode: a grey image coded block by block with a codebook, written as the
// reconstructed image or as the index of every block's codevector. Blocks
// cut by the right or bottom edge are completed by repeating the image's
// last column and row; the output keeps the image's size.
#include "vqtool.h"

#include <cstring>

#include "interfc.h"
#include "memctrl.h"

namespace {

// The blocks across and down the image, the last of each cut by the edge
// when the side is no multiple of the block.
int64_t BlocksAcross(const GreyImage *image, const Codebook *codebook) {
  return (static_cast<int64_t>(image->Width) + codebook->BlockSizeX - 1) / codebook->BlockSizeX;
}
int64_t BlocksDown(const GreyImage *image, const Codebook *codebook) {
  return (static_cast<int64_t>(image->Height) + codebook->BlockSizeY - 1) / codebook->BlockSizeY;
}

// The sample at (x, y), the last column and row standing for those beyond.
VectorElement SampleOrEdge(const GreyImage *image, int64_t x, int64_t y) {
  if (x >= image->Width) x = image->Width - 1;
  if (y >= image->Height) y = image->Height - 1;
  return image->Pixels[y * image->Width + x];
}

// The codebook for the image: its elements are samples of the image's range.
void CheckCodebookFitsImage(const Codebook *codebook, const char *name, const GreyImage *image) {
  if (codebook->CodebookSize == 0) Fatal("ERROR: %s holds no vectors.\n", name);
  if (codebook->MaxValue != image->MaxValue)
    Fatal("ERROR: %s has MaxValue %d, the image maxval %d.\n", name, codebook->MaxValue,
          image->MaxValue);
  const int length = VectorLength(codebook);
  for (int i = 0; i < codebook->CodebookSize; ++i)
    for (int k = 0; k < length; ++k)
      if (codebook->Book[i].Vector[k] < 0 || codebook->Book[i].Vector[k] > image->MaxValue)
        Fatal("ERROR: Codevector %d of %s holds %d, outside 0..%d.\n", i, name,
              codebook->Book[i].Vector[k], image->MaxValue);
}

// The blocks of the image, row by row, as a training set of frequency 1
// each, held compactly (the samples at one byte each up to maxval 255, else
// two); an edge block is completed from the last column and row.
void CutIntoBlocks(const GreyImage *image, const Codebook *codebook, CompactSet *blocks) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  const int64_t count = across * BlocksDown(image, codebook);
  if (count > INT32_MAX) Fatal("ERROR: The image has more than %d blocks.\n", INT32_MAX);
  CompactSet set;
  Codebook &header = set.Header;
  SetVerString(header.VersionString, TrainingSetFile);
  header.BlockSizeX = bx;
  header.BlockSizeY = by;
  header.CodebookSize = static_cast<int32_t>(count);
  header.TotalFreq = static_cast<int32_t>(count);
  header.BytesPerElement = codebook->BytesPerElement;
  header.MaxValue = image->MaxValue;
  std::snprintf(header.GenerationMethod, TextBufferSize, "image blocks");
  set.Count = static_cast<int32_t>(count);
  set.Length = bx * by;
  set.Width = image->MaxValue <= 255 ? 1 : 2;
  const int64_t elements = count * set.Length;
  set.Elements = ALLOCATE_ARRAY(unsigned char, elements *set.Width);
  set.Freq = ALLOCATE_ARRAY(int32_t, count);
  auto *bytes = static_cast<uint8_t *>(set.Elements);
  auto *words = static_cast<uint16_t *>(set.Elements);
  for (int32_t b = 0; b < static_cast<int32_t>(count); ++b) {
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    const int64_t first = static_cast<int64_t>(b) * set.Length;
    for (int32_t y = 0; y < by; ++y)
      for (int32_t x = 0; x < bx; ++x) {
        const VectorElement sample = SampleOrEdge(image, left + x, top + y);
        if (set.Width == 1)
          bytes[first + y * bx + x] = static_cast<uint8_t>(sample);
        else
          words[first + y * bx + x] = static_cast<uint16_t>(sample);
      }
    set.Freq[b] = 1;
  }
  *blocks = set;
}

// The squared error over the image's own pixels: a whole block's is its
// distance, an edge block's counts the pixels inside the image only (which
// the block holds as the image does).
int64_t ImageError(const GreyImage *image, const Codebook *codebook, const CompactSet *blocks,
                   const int32_t *nearest, const int64_t *distance) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  const int64_t count = across * BlocksDown(image, codebook);
  int64_t total = 0;
  for (int64_t b = 0; b < count; ++b) {
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    if (left + bx <= image->Width && top + by <= image->Height) {
      total += distance[b];
      continue;
    }
    const VectorElement *vector = codebook->Book[nearest[b]].Vector;
    for (int64_t y = top; y < top + by && y < image->Height; ++y) {
      for (int64_t x = left; x < left + bx && x < image->Width; ++x) {
        const int k = static_cast<int>((y - top) * bx + (x - left));
        const int64_t difference =
            static_cast<int64_t>(CompactElement(blocks, static_cast<int>(b), k)) - vector[k];
        total += difference * difference;
      }
    }
  }
  return total;
}

// Every block of the image replaced by its codevector, cut at the edges.
void Reconstruct(const Codebook *codebook, const int32_t *nearest, GreyImage *image) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  const int64_t count = across * BlocksDown(image, codebook);
  for (int64_t b = 0; b < count; ++b) {
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    const VectorElement *vector = codebook->Book[nearest[b]].Vector;
    for (int64_t y = top; y < top + by && y < image->Height; ++y)
      for (int64_t x = left; x < left + bx && x < image->Width; ++x)
        image->Pixels[y * image->Width + x] = vector[(y - top) * bx + (x - left)];
  }
}

void WriteIndices(const char *output, const int32_t *nearest, int64_t across, int64_t count,
                  int overwrite) {
  const bool toStandardOutput = std::strcmp(output, "-") == 0;
  std::FILE *file = toStandardOutput ? stdout : OpenFile(output, CreateForWriting, overwrite);
  for (int64_t b = 0; b < count; ++b)
    std::fprintf(file, (b + 1) % across == 0 ? "%d\n" : "%d ", nearest[b]);
  if (!toStandardOutput) CloseWrittenFile(file, output);
}

}  // namespace

void EncodeCommand(const VqtoolArguments *arguments) {
  const char *imageName = arguments->Positional[0];
  const char *output = arguments->Positional[2];
  char bookName[FileNameCapacity];
  Codebook codebook;
  ReadVectorFileOfKind(arguments->Positional[1], CodebookFile, &codebook, bookName);
  CheckOutputName(output, imageName, 1);  // the names only; the next call checks the file
  CheckOutputName(output, bookName, arguments->Overwrite);
  GreyImage image;
  ReadGreyImage(imageName, arguments->ConvertColour != 0, &image);
  CheckCodebookFitsImage(&codebook, bookName, &image);

  CompactSet blocks;
  CutIntoBlocks(&image, &codebook, &blocks);
  // The blocks hold every sample: the image's own are made again for the
  // reconstruction, once the search is done.
  deallocate(image.Pixels);
  image.Pixels = nullptr;
  const int32_t count = blocks.Count;
  int32_t *nearest = ALLOCATE_ARRAY(int32_t, count);
  int64_t *distance = ALLOCATE_ARRAY(int64_t, count);
  // Samples and codevectors lie in 0..65535: every distance is exact.
  if (!CompactNearestCodevectors(&blocks, &codebook, nearest, distance))
    Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
  const int64_t total = ImageError(&image, &codebook, &blocks, nearest, distance);
  const double error = static_cast<double>(total) /
                       static_cast<double>(static_cast<int64_t>(image.Width) * image.Height);
  deallocate(distance);
  FreeCompactSet(&blocks);

  if (arguments->Indices) {
    WriteIndices(output, nearest, BlocksAcross(&image, &codebook), count, arguments->Overwrite);
  } else {
    // The blocks cover the image: every sample is written.
    image.Pixels = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(image.Width) * image.Height);
    Reconstruct(&codebook, nearest, &image);
    WriteGreyImage(output, &image, arguments->Overwrite);
  }
  // An image on standard output leaves the figures to standard error.
  std::FILE *report = std::strcmp(output, "-") == 0 ? stderr : stdout;
  std::fprintf(report, "%f\n", error);
  PrintPsnr(report, error, image.MaxValue);
  deallocate(nearest);
  FreeGreyImage(&image);
  FreeCodebook(&codebook);
}
