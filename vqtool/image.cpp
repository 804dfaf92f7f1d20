// Grey images in PGM and PNG: reading and writing them, from-image, which
// makes a training set of an image's blocks, and to-image, which draws the
// vectors of a file as a mosaic of blocks.
#include "vqtool.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "pngimage.h"

namespace {

// The most bytes an image file may have: it is read whole into memory.
constexpr int64_t MaxImageFileBytes = int64_t{1} << 30;

// A whole image file in memory, read from its first byte on.
struct ImageBytes {
  const char *Name = nullptr;     // for the messages
  unsigned char *Data = nullptr;  // owned
  int64_t Size = 0;
  int64_t Position = 0;
};

int NextByte(ImageBytes *bytes) {
  return bytes->Position < bytes->Size ? bytes->Data[bytes->Position++] : EOF;
}

void PutBack(ImageBytes *bytes) { --bytes->Position; }

// The first bytes of a file, looked at before the rest is read.
constexpr size_t HeadBytes = 4096;

uint32_t BigEndian32(const unsigned char *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The next decimal number of a PGM header in the head, past white space
// and comments; false when the head ends first or holds something else.
bool HeadNumber(const unsigned char *head, size_t count, size_t *position, uint64_t *value) {
  size_t p = *position;
  for (;;) {
    while (p < count && (head[p] == ' ' || (head[p] >= '\t' && head[p] <= '\r'))) ++p;
    if (p < count && head[p] == '#') {
      while (p < count && head[p] != '\n' && head[p] != '\r') ++p;
      continue;
    }
    break;
  }
  if (p >= count || head[p] < '0' || head[p] > '9') return false;
  uint64_t number = 0;
  for (; p < count && head[p] >= '0' && head[p] <= '9'; ++p)
    if (number <= UINT32_MAX) number = number * 10 + (head[p] - '0');
  if (p >= count) return false;  // the number may go on beyond the head
  *position = p;
  *value = number;
  return true;
}

// Refuses an image whose header, in the head of its file, gives more pixels
// than the limit, before the rest of the file is read. A head that says
// less is left to the decoder's own checks.
void CheckImageHead(const char *name, const unsigned char *head, size_t count) {
  uint64_t width = 0, height = 0;
  if (HasPngSignature(head, static_cast<int64_t>(count))) {
    // The IHDR chunk comes first: its length, its type, width and height.
    if (count < 24 || std::memcmp(head + 12, "IHDR", 4) != 0) return;
    width = BigEndian32(head + 16);
    height = BigEndian32(head + 20);
  } else {
    if (count < 2 || head[0] != 'P' ||
        (head[1] != '2' && head[1] != '3' && head[1] != '5' && head[1] != '6'))
      return;
    size_t position = 2;
    if (!HeadNumber(head, count, &position, &width) || !HeadNumber(head, count, &position, &height))
      return;
    if (width > INT32_MAX || height > INT32_MAX) return;  // the decoder's refusal
  }
  if (width * height > static_cast<uint64_t>(MaxImagePixels))
    Fatal("ERROR: %s is too large: %llu x %llu pixels, more than %lld.\n", name,
          static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
          static_cast<long long>(MaxImagePixels));
}

[[noreturn]] void TooManyBytes(const ImageBytes *bytes) {
  Fatal("ERROR: %s is larger than %lld bytes.\n", bytes->Name,
        static_cast<long long>(MaxImageFileBytes));
}

// Reads the stream to its end: first its head, which the pixel limit is
// checked against, then the rest; a regular file's size is known
// beforehand, a pipe's grows the buffer as its bytes come.
void ReadStream(std::FILE *file, ImageBytes *bytes, bool noteCompression) {
  unsigned char head[HeadBytes];
  const size_t headCount = std::fread(head, 1, sizeof head, file);
  if (std::ferror(file)) Fatal("ERROR: Cannot read the file: %s\n", bytes->Name);
  if (noteCompression) NoteCompression(bytes->Name, 0, head, headCount);
  CheckImageHead(bytes->Name, head, headCount);
  struct stat status {};
  int64_t capacity = 1 << 16;
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
    if (status.st_size > MaxImageFileBytes) TooManyBytes(bytes);
    capacity = static_cast<int64_t>(status.st_size) + 1;
  }
  if (capacity <= static_cast<int64_t>(headCount)) capacity = static_cast<int64_t>(headCount) + 1;
  bytes->Data = ALLOCATE_ARRAY(unsigned char, capacity);
  std::memcpy(bytes->Data, head, headCount);
  bytes->Size = static_cast<int64_t>(headCount);
  // A head shorter than asked for is the whole file.
  if (headCount < sizeof head) return;
  for (;;) {
    size_t got =
        std::fread(bytes->Data + bytes->Size, 1, static_cast<size_t>(capacity - bytes->Size), file);
    bytes->Size += static_cast<int64_t>(got);
    if (got == 0) break;
    if (bytes->Size < capacity) continue;
    if (capacity >= MaxImageFileBytes) TooManyBytes(bytes);
    const int64_t larger = capacity * 2 < MaxImageFileBytes ? capacity * 2 : MaxImageFileBytes;
    bytes->Data = GrowArray(bytes->Data, bytes->Size, larger);
    capacity = larger;
  }
  if (std::ferror(file)) Fatal("ERROR: Cannot read the file: %s\n", bytes->Name);
}

void ReadImageBytes(const char *name, ImageBytes *bytes) {
  if (std::strcmp(name, "-") == 0) {
    bytes->Name = "standard input";
    ReadStream(stdin, bytes, true);
    return;
  }
  bytes->Name = name;
  // The opening notes a compressed file.
  std::FILE *file = OpenFile(name, OpenForReading, 0);
  ReadStream(file, bytes, false);
  CloseFile(file);
}

// A PGM (or, to be converted, PPM) image whose header has been read; the
// samples follow.
struct PgmImage {
  ImageBytes *Bytes = nullptr;
  const char *Name = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t MaxValue = 0;
  int Plain = 0;     // 1: P2 or P3, samples in decimal text; 0: binary samples
  int Channels = 1;  // 3 for a PPM image
  int64_t SamplesRead = 0;
};

bool IsPgmSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first character that is neither white space nor in a comment ("#" to
// the end of its line); EOF at the end of the file.
int SkipSpaceAndComments(ImageBytes *bytes) {
  for (;;) {
    int c = NextByte(bytes);
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = NextByte(bytes);
    }
    if (c == EOF || !IsPgmSpace(c)) return c;
  }
}

// One number of the header. Width and height may be followed by a comment;
// maxval is followed by exactly one white-space character, after which the
// samples begin.
int32_t ReadHeaderNumber(const PgmImage *image, const char *what, bool last) {
  ImageBytes *bytes = image->Bytes;
  int c = SkipSpaceAndComments(bytes);
  if (c == EOF) Fatal("ERROR: Bad PGM header in %s: the %s is missing.\n", image->Name, what);
  if (c < '0' || c > '9')
    Fatal("ERROR: Bad PGM header in %s: the %s is not a number.\n", image->Name, what);
  // The digits from the one just read on; from_chars stops at the first
  // other byte, which is then read as c.
  const char *digits = reinterpret_cast<const char *>(bytes->Data + bytes->Position - 1);
  const char *end = reinterpret_cast<const char *>(bytes->Data + bytes->Size);
  uint32_t value = 0;
  const std::from_chars_result read = std::from_chars(digits, end, value);
  if (read.ec != std::errc{} || value > INT32_MAX)
    Fatal("ERROR: Bad PGM header in %s: the %s is too large.\n", image->Name, what);
  bytes->Position = read.ptr - reinterpret_cast<const char *>(bytes->Data);
  c = NextByte(bytes);
  if (c == EOF) {
    if (last) Fatal("ERROR: Truncated image data in %s: no samples.\n", image->Name);
    return static_cast<int32_t>(value);
  }
  if (c == '#' && !last) {
    PutBack(bytes);
  } else if (!IsPgmSpace(c)) {
    Fatal("ERROR: Bad PGM header in %s: the %s is not a number.\n", image->Name, what);
  }
  return static_cast<int32_t>(value);
}

// Reads the header. The samples the header announces must fit in what is
// left of the file, so that no size taken from the header can make the
// caller allocate more than the file could fill.
void OpenPgmImage(ImageBytes *bytes, bool convertColour, PgmImage *image) {
  const char *name = bytes->Name;
  image->Bytes = bytes;
  image->Name = name;
  int p = NextByte(bytes);
  int kind = NextByte(bytes);
  const bool colour = p == 'P' && (kind == '3' || kind == '6');
  if (colour && !convertColour)
    Fatal(
        "ERROR: %s is a colour (PPM) image; make it grey first (vqtool grey IMAGE grey.pgm), "
        "or give --grey to take its luma.\n",
        name);
  if (p != 'P' || (kind != '2' && kind != '5' && !colour))
    Fatal("ERROR: %s is not a grey PGM or a PNG image (PGM begins with P2 or P5).\n", name);
  image->Plain = kind == '2' || kind == '3';
  image->Channels = colour ? 3 : 1;
  image->Width = ReadHeaderNumber(image, "width", false);
  image->Height = ReadHeaderNumber(image, "height", false);
  image->MaxValue = ReadHeaderNumber(image, "maxval", true);
  if (image->Width < 1 || image->Height < 1)
    Fatal("ERROR: Bad PGM header in %s: the image is %d x %d pixels.\n", name, image->Width,
          image->Height);
  if (image->MaxValue < 1 || image->MaxValue > 65535)
    Fatal("ERROR: Bad PGM header in %s: maxval must be from 1 to 65535 (%d).\n", name,
          image->MaxValue);
  int64_t samples = static_cast<int64_t>(image->Width) * image->Height * image->Channels;
  int64_t left = bytes->Size - bytes->Position;
  // A binary sample takes one or two bytes; a decimal one at least a digit
  // and the white space after it (the last one may end the file).
  int64_t needed = image->Plain ? 2 * samples - 1 : samples * (image->MaxValue > 255 ? 2 : 1);
  if (needed > left)
    Fatal(
        "ERROR: Truncated image data in %s: %d x %d samples need %lld bytes, %lld are "
        "left.\n",
        name, image->Width, image->Height, static_cast<long long>(needed),
        static_cast<long long>(left));
  if (static_cast<int64_t>(image->Width) * image->Height > MaxImagePixels)
    Fatal("ERROR: %s is too large: %d x %d pixels, more than %lld.\n", name, image->Width,
          image->Height, static_cast<long long>(MaxImagePixels));
}

[[noreturn]] void SamplesEnd(const PgmImage *image) {
  Fatal("ERROR: Truncated image data in %s: it ends after %lld of %lld samples.\n", image->Name,
        static_cast<long long>(image->SamplesRead),
        static_cast<long long>(static_cast<int64_t>(image->Width) * image->Height *
                               image->Channels));
}

int ReadPlainSample(PgmImage *image) {
  ImageBytes *bytes = image->Bytes;
  int c = SkipSpaceAndComments(bytes);
  if (c == EOF) SamplesEnd(image);
  if (c < '0' || c > '9')
    Fatal("ERROR: Bad sample in %s: sample %lld is not a number.\n", image->Name,
          static_cast<long long>(image->SamplesRead + 1));
  int64_t value = 0;
  for (; c >= '0' && c <= '9'; c = NextByte(bytes))
    if (value <= 65535) value = value * 10 + (c - '0');
  if (c != EOF && !IsPgmSpace(c) && c != '#')
    Fatal("ERROR: Bad sample in %s: sample %lld is not a number.\n", image->Name,
          static_cast<long long>(image->SamplesRead + 1));
  if (c == '#') PutBack(bytes);
  return static_cast<int>(value);
}

int ReadBinarySample(PgmImage *image) {
  int high = NextByte(image->Bytes);
  if (high == EOF) SamplesEnd(image);
  if (image->MaxValue <= 255) return high;
  int low = NextByte(image->Bytes);
  if (low == EOF) SamplesEnd(image);
  return high << 8 | low;  // two bytes, most significant first
}

int ReadSample(PgmImage *image) {
  int value = image->Plain ? ReadPlainSample(image) : ReadBinarySample(image);
  if (value > image->MaxValue)
    Fatal("ERROR: Bad sample in %s: sample %lld is %d, above maxval %d.\n", image->Name,
          static_cast<long long>(image->SamplesRead + 1), value, image->MaxValue);
  ++image->SamplesRead;
  return value;
}

// Every sample of the image, a colour pixel as its luma, each within
// maxval and so within Sample.
template <class Sample>
void ReadPgmSamples(PgmImage *image, Sample *pixels) {
  const int64_t count = static_cast<int64_t>(image->Width) * image->Height;
  for (int64_t i = 0; i < count; ++i) {
    if (image->Channels == 1) {
      pixels[i] = static_cast<Sample>(ReadSample(image));
    } else {
      int red = ReadSample(image);
      int green = ReadSample(image);
      pixels[i] = static_cast<Sample>(Bt601Luma(red, green, ReadSample(image)));
    }
  }
}

void DecodePgm(ImageBytes *bytes, bool convertColour, GreyImage *image) {
  PgmImage pgm;
  OpenPgmImage(bytes, convertColour, &pgm);
  image->Width = pgm.Width;
  image->Height = pgm.Height;
  image->MaxValue = pgm.MaxValue;
  AllocateGreyPixels(image);
  if (image->SampleBytes == 1)
    ReadPgmSamples(&pgm, static_cast<uint8_t *>(image->Pixels));
  else
    ReadPgmSamples(&pgm, static_cast<uint16_t *>(image->Pixels));
}

bool EndsWith(const char *name, const char *ending) {
  size_t length = std::strlen(name), endingLength = std::strlen(ending);
  return length >= endingLength && EqualFileNames(name + length - endingLength, ending);
}

// PGM or PNG by the name's ending; "-" is PGM on standard output.
bool WritesPng(const char *name) {
  if (std::strcmp(name, "-") == 0 || EndsWith(name, ".pgm")) return false;
  if (EndsWith(name, ".png")) return true;
  Fatal(
      "ERROR: %s: an image is written as PNG (.png) or PGM (.pgm, or - for standard "
      "output); give one of these endings.\n",
      name);
}

void EncodePgm(std::FILE *file, const GreyImage *image) {
  std::fprintf(file, "P5\n%d %d\n%d\n", image->Width, image->Height, image->MaxValue);
  const int width = image->MaxValue > 255 ? 2 : 1;
  const int64_t count = static_cast<int64_t>(image->Width) * image->Height;
  for (int64_t i = 0; i < count; ++i) {
    VectorElement v = GreySample(image, i);
    v = v < 0 ? 0 : v > image->MaxValue ? image->MaxValue : v;
    if (width == 2) putc(v >> 8, file);
    putc(v & 0xFF, file);
  }
}

// ---- The mosaic ----

constexpr int GapValue = 255;  // the 1-pixel lines between blocks: white

// A grey level 0 to 255 for an element: 0 to range scaled, outside clamped.
unsigned char GreyLevel(VectorElement value, int64_t range) {
  int64_t v = value < 0 ? 0 : value > range ? range : value;
  return static_cast<unsigned char>((v * 255 + range / 2) / range);
}

int32_t SmallestSquareSide(int32_t count) {
  int32_t side = 1;
  while (static_cast<int64_t>(side) * side < count) ++side;
  return side;
}

}  // namespace

void ReadGreyImage(const char *name, bool convertColour, GreyImage *image) {
  ImageBytes bytes;
  ReadImageBytes(name, &bytes);
  if (HasPngSignature(bytes.Data, bytes.Size))
    DecodePng(bytes.Name, bytes.Data, bytes.Size, convertColour, image);
  else
    DecodePgm(&bytes, convertColour, image);
  deallocate(bytes.Data);
}

void WriteGreyImage(const char *name, const GreyImage *image, int overwrite) {
  const bool png = WritesPng(name);
  if (std::strcmp(name, "-") == 0) {
    EncodePgm(stdout, image);
    CheckStandardOutput();
    return;
  }
  std::FILE *file = OpenFile(name, CreateForWriting, overwrite);
  if (png)
    EncodePng(file, name, image);
  else
    EncodePgm(file, image);
  CloseWrittenFile(file, name);
}

void AllocateGreyPixels(GreyImage *image) {
  image->SampleBytes = image->MaxValue <= 255 ? 1 : 2;
  image->Pixels = ALLOCATE_ARRAY(unsigned char, static_cast<int64_t>(image->Width) * image->Height *
                                                    image->SampleBytes);
}

void GreySamples(const GreyImage *image, int64_t first, int64_t count, VectorElement *values) {
  if (image->SampleBytes == 1) {
    const uint8_t *samples = static_cast<const uint8_t *>(image->Pixels) + first;
    for (int64_t i = 0; i < count; ++i) values[i] = samples[i];
  } else {
    const uint16_t *samples = static_cast<const uint16_t *>(image->Pixels) + first;
    for (int64_t i = 0; i < count; ++i) values[i] = samples[i];
  }
}

void FreeGreyImage(GreyImage *image) {
  deallocate(image->Pixels);
  *image = GreyImage{};
}

void FromImageCommand(const VqtoolArguments *arguments) {
  const char *imageName = arguments->Positional[0];
  int32_t blockX = ParseWholeNumber(arguments->Positional[1], "BX", 1, INT32_MAX);
  int32_t blockY = ParseWholeNumber(arguments->Positional[2], "BY", 1, INT32_MAX);
  char output[FileNameCapacity];
  NameOutput(arguments->Positional[3], "ts", output);
  CheckOutputName(output, imageName, arguments->Overwrite);

  GreyImage image;
  ReadGreyImage(imageName, arguments->ConvertColour != 0, &image);
  if (blockX > image.Width || blockY > image.Height)
    Fatal("ERROR: The image (%d x %d) is smaller than one %d x %d block.\n", image.Width,
          image.Height, blockX, blockY);
  // Both sides are within the image, whose pixels are within the limit.
  const int length = blockX * blockY;
  const int32_t across = image.Width / blockX;
  const int32_t down = image.Height / blockY;
  VectorElement *block = ALLOCATE_ARRAY(VectorElement, length);
  VectorSet set;
  InitializeVectorSet(&set, length);
  for (int32_t by = 0; by < down; ++by) {
    for (int32_t bx = 0; bx < across; ++bx) {
      const int64_t corner =
          static_cast<int64_t>(by) * blockY * image.Width + static_cast<int64_t>(bx) * blockX;
      for (int32_t y = 0; y < blockY; ++y)
        GreySamples(&image, corner + static_cast<int64_t>(y) * image.Width, blockX,
                    block + static_cast<int64_t>(y) * blockX);
      (void)AddToVectorSet(&set, block, 1);
    }
  }
  deallocate(block);

  char method[TextBufferSize];
  DescribeSource(method, blockX, blockY, "blocks",
                 std::strcmp(imageName, "-") == 0 ? "standard input" : imageName);
  Codebook trainingSet;
  VectorSetToTrainingSet(&set, &trainingSet, blockX, blockY, image.MaxValue > 255 ? 2 : 1,
                         image.MaxValue, method);
  FreeGreyImage(&image);
  FreeVectorSet(&set);
  WriteCodebook(output, &trainingSet, arguments->Overwrite);
  FreeCodebook(&trainingSet);
}

// The image as --grey reads it: a colour image's BT.601 luma, a grey one as
// it is; written as PNG or PGM by the output's ending.
void GreyCommand(const VqtoolArguments *arguments) {
  const char *imageName = arguments->Positional[0];
  const char *output = arguments->Positional[1];
  (void)WritesPng(output);
  if (std::strcmp(output, "-") != 0)
    CheckOutputName(output, std::strcmp(imageName, "-") == 0 ? nullptr : imageName,
                    arguments->Overwrite);
  GreyImage image;
  ReadGreyImage(imageName, true, &image);
  WriteGreyImage(output, &image, arguments->Overwrite);
  FreeGreyImage(&image);
}

void ToImageCommand(const VqtoolArguments *arguments) {
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  const char *output = arguments->Positional[1];
  if (std::strcmp(output, "-") != 0) CheckOutputName(output, name, arguments->Overwrite);
  (void)WritesPng(output);
  const int32_t count = codebook.CodebookSize;
  if (count == 0) Fatal("ERROR: %s holds no vectors.\n", name);
  int32_t columns = arguments->PositionalCount == 3
                        ? ParseWholeNumber(arguments->Positional[2], "COLUMNS", 1, INT32_MAX)
                        : SmallestSquareSide(count);
  if (columns > count) columns = count;
  const int64_t gridRows = (static_cast<int64_t>(count) + columns - 1) / columns;
  const int64_t zoom = arguments->Zoom;
  const int64_t cellWidth = codebook.BlockSizeX * zoom;
  const int64_t cellHeight = codebook.BlockSizeY * zoom;
  const int64_t width = columns * (cellWidth + 1) - 1;
  const int64_t height = gridRows * (cellHeight + 1) - 1;
  if (width > MaxImagePixels || height > MaxImagePixels || width * height > MaxImagePixels)
    Fatal("ERROR: The picture would be %lld x %lld pixels, more than %lld in all.\n",
          static_cast<long long>(width), static_cast<long long>(height),
          static_cast<long long>(MaxImagePixels));

  // Elements are scaled from 0..MaxValue; a file without a positive
  // MaxValue is scaled by its largest element.
  int64_t range = codebook.MaxValue;
  if (range <= 0) {
    for (int32_t i = 0; i < count; ++i)
      for (int k = 0; k < VectorLength(&codebook); ++k)
        if (codebook.Book[i].Vector[k] > range) range = codebook.Book[i].Vector[k];
    if (range <= 0) range = 1;
  }

  GreyImage picture;
  picture.Width = static_cast<int32_t>(width);
  picture.Height = static_cast<int32_t>(height);
  picture.MaxValue = 255;
  AllocateGreyPixels(&picture);  // one byte a sample
  auto *pixels = static_cast<uint8_t *>(picture.Pixels);
  for (int64_t i = 0; i < width * height; ++i) pixels[i] = GapValue;
  for (int32_t i = 0; i < count; ++i) {
    const VectorElement *vector = codebook.Book[i].Vector;
    uint8_t *cell =
        pixels + (i / columns) * (cellHeight + 1) * width + (i % columns) * (cellWidth + 1);
    for (int64_t py = 0; py < cellHeight; ++py)
      for (int64_t px = 0; px < cellWidth; ++px)
        cell[py * width + px] =
            GreyLevel(vector[(py / zoom) * codebook.BlockSizeX + px / zoom], range);
  }
  FreeCodebook(&codebook);
  WriteGreyImage(output, &picture, arguments->Overwrite);
  FreeGreyImage(&picture);
}
