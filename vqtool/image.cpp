// Grey PGM images: from-image reads one into a training set of its blocks,
// to-image draws the vectors of a file as a mosaic of blocks.
#include <sys/stat.h>

#include <cstring>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "vqtool.h"

namespace {

bool IsPgmSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first character that is neither white space nor in a comment ("#" to
// the end of its line); EOF at the end of the file.
int SkipSpaceAndComments(std::FILE *file) {
  for (;;) {
    int c = getc(file);
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = getc(file);
    }
    if (c == EOF || !IsPgmSpace(c)) return c;
  }
}

// One number of the header. Width and height may be followed by a comment;
// maxval is followed by exactly one white-space character, after which the
// samples begin.
int32_t ReadHeaderNumber(const PgmImage *image, const char *what, bool last) {
  int c = SkipSpaceAndComments(image->File);
  if (c == EOF) VqtoolFail("ERROR: Bad PGM header in %s: the %s is missing.\n", image->Name, what);
  if (c < '0' || c > '9')
    VqtoolFail("ERROR: Bad PGM header in %s: the %s is not a number.\n", image->Name, what);
  int64_t value = 0;
  for (; c >= '0' && c <= '9'; c = getc(image->File)) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX)
      VqtoolFail("ERROR: Bad PGM header in %s: the %s is too large.\n", image->Name, what);
  }
  if (c == EOF) {
    if (last) VqtoolFail("ERROR: Truncated image data in %s: no samples.\n", image->Name);
    return static_cast<int32_t>(value);
  }
  if (c == '#' && !last) {
    ungetc(c, image->File);
  } else if (!IsPgmSpace(c)) {
    VqtoolFail("ERROR: Bad PGM header in %s: the %s is not a number.\n", image->Name, what);
  }
  return static_cast<int32_t>(value);
}

// The bytes of the file after the current position; only a regular file
// has a size to check the header against.
int64_t BytesLeft(const PgmImage *image) {
  struct stat status {};
  if (fstat(fileno(image->File), &status) != 0 || !S_ISREG(status.st_mode))
    VqtoolFail("ERROR: %s is not a regular file.\n", image->Name);
  long position = std::ftell(image->File);
  if (position < 0) VqtoolFail("ERROR: Cannot read the file: %s\n", image->Name);
  int64_t left = static_cast<int64_t>(status.st_size) - position;
  return left > 0 ? left : 0;
}

}  // namespace

// Opens the image and reads its header. The samples the header announces
// must fit in what is left of the file, so that no size taken from the
// header can make the caller allocate more than the file could fill.
void OpenPgmImage(const char *name, PgmImage *image) {
  image->Name = name;
  image->File = OpenFile(name, OpenForReading, 0);
  int p = getc(image->File);
  int kind = getc(image->File);
  if (p == 'P' && (kind == '3' || kind == '6'))
    VqtoolFail("ERROR: %s is a colour (PPM) image; convert it to a grey PGM image first.\n", name);
  if (p != 'P' || (kind != '2' && kind != '5'))
    VqtoolFail("ERROR: %s is not a grey PGM image (it must begin with P2 or P5).\n", name);
  image->Plain = kind == '2';
  image->Width = ReadHeaderNumber(image, "width", false);
  image->Height = ReadHeaderNumber(image, "height", false);
  image->MaxValue = ReadHeaderNumber(image, "maxval", true);
  if (image->Width < 1 || image->Height < 1)
    VqtoolFail("ERROR: Bad PGM header in %s: the image is %d x %d pixels.\n", name, image->Width,
               image->Height);
  if (image->MaxValue < 1 || image->MaxValue > 65535)
    VqtoolFail("ERROR: Bad PGM header in %s: maxval must be from 1 to 65535 (%d).\n", name,
               image->MaxValue);
  int64_t samples = static_cast<int64_t>(image->Width) * image->Height;
  int64_t left = BytesLeft(image);
  // A binary sample takes one or two bytes; a decimal one at least a digit
  // and the white space after it (the last one may end the file).
  int64_t needed = image->Plain ? 2 * samples - 1 : samples * (image->MaxValue > 255 ? 2 : 1);
  if (needed > left)
    VqtoolFail("ERROR: Truncated image data in %s: %d x %d samples need %lld bytes, %lld are "
               "left.\n",
               name, image->Width, image->Height, static_cast<long long>(needed),
               static_cast<long long>(left));
}

namespace {

[[noreturn]] void SamplesEnd(const PgmImage *image) {
  VqtoolFail("ERROR: Truncated image data in %s: it ends after %lld of %lld samples.\n",
             image->Name, static_cast<long long>(image->SamplesRead),
             static_cast<long long>(static_cast<int64_t>(image->Width) * image->Height));
}

int ReadPlainSample(PgmImage *image) {
  int c = SkipSpaceAndComments(image->File);
  if (c == EOF) SamplesEnd(image);
  if (c < '0' || c > '9')
    VqtoolFail("ERROR: Bad sample in %s: sample %lld is not a number.\n", image->Name,
               static_cast<long long>(image->SamplesRead + 1));
  int64_t value = 0;
  for (; c >= '0' && c <= '9'; c = getc(image->File))
    if (value <= 65535) value = value * 10 + (c - '0');
  if (c != EOF && !IsPgmSpace(c) && c != '#')
    VqtoolFail("ERROR: Bad sample in %s: sample %lld is not a number.\n", image->Name,
               static_cast<long long>(image->SamplesRead + 1));
  if (c == '#') ungetc(c, image->File);
  return static_cast<int>(value);
}

int ReadBinarySample(PgmImage *image) {
  int high = getc(image->File);
  if (high == EOF) SamplesEnd(image);
  if (image->MaxValue <= 255) return high;
  int low = getc(image->File);
  if (low == EOF) SamplesEnd(image);
  return high << 8 | low;  // two bytes, most significant first
}

}  // namespace

// The next row of Width samples.
void ReadPgmRow(PgmImage *image, VectorElement *row) {
  for (int32_t x = 0; x < image->Width; ++x) {
    int value = image->Plain ? ReadPlainSample(image) : ReadBinarySample(image);
    if (value > image->MaxValue)
      VqtoolFail("ERROR: Bad sample in %s: sample %lld is %d, above maxval %d.\n", image->Name,
                 static_cast<long long>(image->SamplesRead + 1), value, image->MaxValue);
    row[x] = value;
    ++image->SamplesRead;
  }
}

namespace {

// ---- The mosaic ----

constexpr int GapValue = 255;           // the 1-pixel lines between blocks: white
constexpr int64_t MosaicPixels = 1 << 30;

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

void FromImageCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 4, 4, OptionOverwrite);
  const char *imageName = arguments->Positional[0];
  int32_t blockX = ParseWholeNumber(arguments->Positional[1], "BX", 1, INT32_MAX);
  int32_t blockY = ParseWholeNumber(arguments->Positional[2], "BY", 1, INT32_MAX);
  const char *output = arguments->Positional[3];
  CheckOutputName(output, imageName, arguments->Overwrite);

  PgmImage image;
  OpenPgmImage(imageName, &image);
  if (blockX > image.Width || blockY > image.Height)
    VqtoolFail("ERROR: The image (%d x %d) is smaller than one %d x %d block.\n", image.Width,
               image.Height, blockX, blockY);
  // Both sides are within the image, whose samples are within the file.
  const int length = blockX * blockY;
  const int32_t across = image.Width / blockX;
  const int32_t down = image.Height / blockY;
  if (static_cast<int64_t>(across) * down > INT32_MAX)
    VqtoolFail("ERROR: The image has more than %d blocks.\n", INT32_MAX);

  VectorElement *rows = ALLOCATE_ARRAY(VectorElement, static_cast<int64_t>(image.Width) * blockY);
  VectorElement *block = ALLOCATE_ARRAY(VectorElement, length);
  VectorSet set;
  InitializeVectorSet(&set, length);
  for (int32_t by = 0; by < down; ++by) {
    for (int32_t y = 0; y < blockY; ++y)
      ReadPgmRow(&image, rows + static_cast<int64_t>(y) * image.Width);
    for (int32_t bx = 0; bx < across; ++bx) {
      for (int32_t y = 0; y < blockY; ++y)
        std::memcpy(block + static_cast<int64_t>(y) * blockX,
                    rows + static_cast<int64_t>(y) * image.Width + static_cast<int64_t>(bx) * blockX,
                    static_cast<size_t>(blockX) * sizeof(VectorElement));
      (void)AddToVectorSet(&set, block, 1);
    }
  }
  // The rows below the last whole block row are read all the same, so that
  // a damaged file is never taken for a good one.
  for (int32_t y = down * blockY; y < image.Height; ++y) ReadPgmRow(&image, rows);
  CloseFile(image.File);
  deallocate(block);
  deallocate(rows);

  char method[TextBufferSize];
  DescribeSource(method, blockX, blockY, "blocks", imageName);
  Codebook trainingSet;
  VectorSetToTrainingSet(&set, &trainingSet, blockX, blockY, image.MaxValue > 255 ? 2 : 1,
                         image.MaxValue, method);
  FreeVectorSet(&set);
  WriteCodebook(output, &trainingSet, arguments->Overwrite);
  FreeCodebook(&trainingSet);
}

void ToImageCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 2, 3, OptionOverwrite | OptionZoom);
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  const char *output = arguments->Positional[1];
  CheckOutputName(output, name, arguments->Overwrite);
  const int32_t count = codebook.CodebookSize;
  if (count == 0) VqtoolFail("ERROR: %s holds no vectors.\n", name);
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
  if (width > MosaicPixels || height > MosaicPixels || width * height > MosaicPixels)
    VqtoolFail("ERROR: The picture would be %lld x %lld pixels, more than %lld in all.\n",
               static_cast<long long>(width), static_cast<long long>(height),
               static_cast<long long>(MosaicPixels));

  // Elements are scaled from 0..MaxValue; a file without a positive
  // MaxValue is scaled by its largest element.
  int64_t range = codebook.MaxValue;
  if (range <= 0) {
    for (int32_t i = 0; i < count; ++i)
      for (int k = 0; k < VectorLength(&codebook); ++k)
        if (codebook.Book[i].Vector[k] > range) range = codebook.Book[i].Vector[k];
    if (range <= 0) range = 1;
  }

  std::FILE *file = OpenFile(output, CreateForWriting, arguments->Overwrite);
  std::fprintf(file, "P5\n%lld %lld\n255\n", static_cast<long long>(width),
               static_cast<long long>(height));
  unsigned char *line = ALLOCATE_ARRAY(unsigned char, width);
  for (int64_t r = 0; r < gridRows; ++r) {
    for (int64_t py = 0; py < cellHeight; ++py) {
      std::memset(line, GapValue, static_cast<size_t>(width));
      for (int64_t c = 0; c < columns && r * columns + c < count; ++c) {
        const VectorElement *vector = codebook.Book[r * columns + c].Vector;
        const VectorElement *elements = vector + (py / zoom) * codebook.BlockSizeX;
        unsigned char *cell = line + c * (cellWidth + 1);
        for (int64_t px = 0; px < cellWidth; ++px) cell[px] = GreyLevel(elements[px / zoom], range);
      }
      std::fwrite(line, 1, static_cast<size_t>(width), file);
    }
    if (r + 1 < gridRows) {
      std::memset(line, GapValue, static_cast<size_t>(width));
      std::fwrite(line, 1, static_cast<size_t>(width), file);
    }
  }
  deallocate(line);
  CloseWrittenFile(file, output);
  FreeCodebook(&codebook);
}
