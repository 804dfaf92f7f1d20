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

// The most blocks of a chunk: EncodeChunkBlocks unless a test set fewer.
int32_t ChunkBlockLimit = EncodeChunkBlocks;

// The sample at (x, y), the last column and row standing for those beyond.
// A block reads no pixel outside its own area: the last column and row lie
// in the blocks cut by the edges, which they complete.
VectorElement SampleOrEdge(const GreyImage *image, int64_t x, int64_t y) {
  if (x >= image->Width) x = image->Width - 1;
  if (y >= image->Height) y = image->Height - 1;
  return GreySample(image, y * image->Width + x);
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

// The blocks of one chunk, blocks first .. first + count - 1 of the image
// row by row.
struct Chunk {
  int64_t First = 0;
  int32_t Count = 0;
};

// An empty set of capacity blocks of frequency 1, held compactly (the
// samples at one byte each up to maxval 255, else two), for the chunks.
void CreateChunkSet(const GreyImage *image, const Codebook *codebook, int32_t capacity,
                    CompactSet *blocks) {
  CompactSet set;
  Codebook &header = set.Header;
  SetVerString(header.VersionString, TrainingSetFile);
  header.BlockSizeX = codebook->BlockSizeX;
  header.BlockSizeY = codebook->BlockSizeY;
  header.BytesPerElement = codebook->BytesPerElement;
  header.MaxValue = image->MaxValue;
  std::snprintf(header.GenerationMethod, TextBufferSize, "image blocks");
  set.Length = codebook->BlockSizeX * codebook->BlockSizeY;
  set.Width = image->MaxValue <= 255 ? 1 : 2;
  set.Elements =
      ALLOCATE_ARRAY(unsigned char, static_cast<int64_t>(capacity) * set.Length * set.Width);
  set.Freq = ALLOCATE_ARRAY(int32_t, capacity);
  for (int32_t b = 0; b < capacity; ++b) set.Freq[b] = 1;
  set.Room = capacity;
  *blocks = set;
}

// The chunk's blocks into the set, an edge block completed from the last
// column and row.
void CutChunk(const GreyImage *image, const Codebook *codebook, Chunk chunk, CompactSet *set) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  set->Count = chunk.Count;
  set->Header.CodebookSize = chunk.Count;
  set->Header.TotalFreq = chunk.Count;
  auto *bytes = static_cast<uint8_t *>(set->Elements);
  auto *words = static_cast<uint16_t *>(set->Elements);
  for (int32_t j = 0; j < chunk.Count; ++j) {
    const int64_t b = chunk.First + j;
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    const int64_t first = static_cast<int64_t>(j) * set->Length;
    for (int32_t y = 0; y < by; ++y)
      for (int32_t x = 0; x < bx; ++x) {
        const VectorElement sample = SampleOrEdge(image, left + x, top + y);
        if (set->Width == 1)
          bytes[first + y * bx + x] = static_cast<uint8_t>(sample);
        else
          words[first + y * bx + x] = static_cast<uint16_t>(sample);
      }
  }
}

// The squared error of the chunk over the image's own pixels: a whole
// block's is its distance, an edge block's counts the pixels inside the
// image only (which the block holds as the image does).
int64_t ChunkError(const GreyImage *image, const Codebook *codebook, Chunk chunk,
                   const CompactSet *blocks, const int32_t *nearest, const int64_t *distance) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  int64_t total = 0;
  for (int32_t j = 0; j < chunk.Count; ++j) {
    const int64_t b = chunk.First + j;
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    if (left + bx <= image->Width && top + by <= image->Height) {
      total += distance[j];
      continue;
    }
    const VectorElement *vector = codebook->Book[nearest[j]].Vector;
    for (int64_t y = top; y < top + by && y < image->Height; ++y) {
      for (int64_t x = left; x < left + bx && x < image->Width; ++x) {
        const int k = static_cast<int>((y - top) * bx + (x - left));
        const int64_t difference = static_cast<int64_t>(CompactElement(blocks, j, k)) - vector[k];
        total += difference * difference;
      }
    }
  }
  return total;
}

// Every block of the chunk replaced in the image by its codevector, cut at
// the edges. The blocks of later chunks read none of these pixels.
void ReconstructChunk(const Codebook *codebook, Chunk chunk, const int32_t *nearest,
                      GreyImage *image) {
  const int32_t bx = codebook->BlockSizeX;
  const int32_t by = codebook->BlockSizeY;
  const int64_t across = BlocksAcross(image, codebook);
  for (int32_t j = 0; j < chunk.Count; ++j) {
    const int64_t b = chunk.First + j;
    const int64_t left = (b % across) * bx;
    const int64_t top = (b / across) * by;
    const VectorElement *vector = codebook->Book[nearest[j]].Vector;
    for (int64_t y = top; y < top + by && y < image->Height; ++y)
      for (int64_t x = left; x < left + bx && x < image->Width; ++x)
        SetGreySample(image, y * image->Width + x, vector[(y - top) * bx + (x - left)]);
  }
}

// The chunk's indices, a line of them for each row of blocks.
void WriteChunkIndices(std::FILE *file, Chunk chunk, const int32_t *nearest, int64_t across) {
  for (int32_t j = 0; j < chunk.Count; ++j)
    std::fprintf(file, (chunk.First + j + 1) % across == 0 ? "%d\n" : "%d ", nearest[j]);
}

}  // namespace

int32_t SetEncodeChunkBlocks(int32_t blocks) {
  const int32_t before = ChunkBlockLimit;
  ChunkBlockLimit = blocks < 1 ? 1 : blocks;
  return before;
}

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

  // The blocks are coded a chunk at a time: each chunk's error is counted
  // and its indices written or its blocks reconstructed in the image before
  // the next is cut.
  const int64_t across = BlocksAcross(&image, &codebook);
  const int64_t count = across * BlocksDown(&image, &codebook);
  const int64_t length = VectorLength(&codebook);
  int64_t most = EncodeChunkSamples / length;
  if (most > ChunkBlockLimit) most = ChunkBlockLimit;
  if (most > count) most = count;
  if (most < 1) most = 1;
  const auto capacity = static_cast<int32_t>(most);
  CompactSet blocks;
  CreateChunkSet(&image, &codebook, capacity, &blocks);
  int32_t *nearest = ALLOCATE_ARRAY(int32_t, capacity);
  int64_t *distance = ALLOCATE_ARRAY(int64_t, capacity);
  const bool toStandardOutput = std::strcmp(output, "-") == 0;
  std::FILE *indices = nullptr;
  if (arguments->Indices)
    indices = toStandardOutput ? stdout : OpenFile(output, CreateForWriting, arguments->Overwrite);
  int64_t total = 0;
  for (Chunk chunk; chunk.First < count; chunk.First += chunk.Count) {
    chunk.Count =
        static_cast<int32_t>(count - chunk.First < capacity ? count - chunk.First : capacity);
    CutChunk(&image, &codebook, chunk, &blocks);
    // Samples and codevectors lie in 0..65535: every distance is exact.
    if (!CompactNearestCodevectors(&blocks, &codebook, nearest, distance))
      Fatal("ERROR: A squared distance does not fit in 64 bits.\n");
    total += ChunkError(&image, &codebook, chunk, &blocks, nearest, distance);
    if (indices != nullptr)
      WriteChunkIndices(indices, chunk, nearest, across);
    else
      ReconstructChunk(&codebook, chunk, nearest, &image);
  }
  deallocate(distance);
  deallocate(nearest);
  FreeCompactSet(&blocks);
  const double error = static_cast<double>(total) /
                       static_cast<double>(static_cast<int64_t>(image.Width) * image.Height);

  if (indices != nullptr) {
    if (!toStandardOutput) CloseWrittenFile(indices, output);
  } else {
    // The blocks cover the image: every sample is the reconstruction's.
    WriteGreyImage(output, &image, arguments->Overwrite);
  }
  // An image on standard output leaves the figures to standard error.
  std::FILE *report = toStandardOutput ? stderr : stdout;
  std::fprintf(report, "%f\n", error);
  PrintPsnr(report, error, image.MaxValue);
  FreeGreyImage(&image);
  FreeCodebook(&codebook);
}
