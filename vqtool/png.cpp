// PNG images through libpng. libpng reports its errors by a long jump back
// to the call that set it up; that call releases libpng's records and the
// image before it ends the run, so that nothing is lost or left open.
#include "pngimage.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "interfc.h"
#include "memctrl.h"

namespace {

// The deflate stream inflates at most about 1032 times; the rows of an
// image must fit in what its file can carry, so that no header can ask for
// more memory than the file could fill.
constexpr int64_t InflateRatio = 1032;
constexpr int64_t InflateSlack = 1 << 16;

struct PngState {
  const char *Name = nullptr;
  const unsigned char *Data = nullptr;
  int64_t Size = 0;
  int64_t Position = 0;
  char Message[256] = {};
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  // The header, from the first pass.
  png_uint_32 Width = 0;
  png_uint_32 Height = 0;
  int BitDepth = 0;
  int ColourType = 0;
  // The second pass fills these rows, allocated before it begins.
  int64_t RowBytes = 0;
  png_bytep *RowPointers = nullptr;
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto *state = static_cast<char *>(png_get_error_ptr(png));
  std::snprintf(state, 256, "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep into, size_t length) {
  auto *state = static_cast<PngState *>(png_get_io_ptr(png));
  if (static_cast<int64_t>(length) > state->Size - state->Position)
    png_error(png, "the file ends inside the image");
  std::memcpy(into, state->Data + state->Position, length);
  state->Position += static_cast<int64_t>(length);
}

bool IsColour(int colourType) { return (colourType & PNG_COLOR_MASK_COLOR) != 0; }

void ReadHeader(PngState *state) {
  png_read_info(state->Png, state->Info);
  png_get_IHDR(state->Png, state->Info, &state->Width, &state->Height, &state->BitDepth,
               &state->ColourType, nullptr, nullptr, nullptr);
}

// One sample per channel: grey of 1, 2 or 4 bits scaled to 8 (as libpng's
// expansion, ImageMagick and Pillow read it), big-endian pairs at 16,
// palettes as RGB, no alpha; then the rows into RowPointers.
void ReadRows(PngState *state) {
  png_structp png = state->Png;
  ReadHeader(state);
  if (state->ColourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((state->ColourType & PNG_COLOR_MASK_ALPHA) || state->ColourType == PNG_COLOR_TYPE_PALETTE)
    png_set_strip_alpha(png);
  if (state->BitDepth < 8 && !IsColour(state->ColourType)) png_set_expand_gray_1_2_4_to_8(png);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, state->Info);
  if (static_cast<int64_t>(png_get_rowbytes(png, state->Info)) != state->RowBytes)
    png_error(png, "unexpected row layout");
  png_read_image(png, state->RowPointers);
  png_read_end(png, nullptr);
}

// Runs one pass of libpng over the file; false, with the message in the
// state, when libpng reported an error. libpng's records never outlive it.
bool RunReadingPass(PngState *state, void (*pass)(PngState *)) {
  state->Position = 0;
  state->Png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state->Message, OnPngError, OnPngWarning);
  if (state->Png == nullptr) Fatal("ERROR: Out of memory for libpng.\n");
  state->Info = png_create_info_struct(state->Png);
  volatile bool done = false;
  if (state->Info != nullptr) {
    if (setjmp(png_jmpbuf(state->Png)) == 0) {
      png_set_read_fn(state->Png, state, ReadFromMemory);
      png_set_user_limits(state->Png, 1u << 30, 1u << 30);
      pass(state);
      done = true;
    }
  } else {
    std::snprintf(state->Message, sizeof state->Message, "out of memory");
  }
  png_destroy_read_struct(&state->Png, &state->Info, nullptr);
  return done;
}

// The header against the limits: no more pixels than MaxImagePixels, and
// raw rows that the file's compressed data could hold.
void CheckHeader(const PngState *state, bool convertColour) {
  if (IsColour(state->ColourType) && !convertColour)
    Fatal(
        "ERROR: %s is a %s PNG image; make it grey first (vqtool grey IMAGE grey.png), or "
        "give --grey to take its luma.\n",
        state->Name, state->ColourType == PNG_COLOR_TYPE_PALETTE ? "palette" : "colour");
  const int64_t pixels = static_cast<int64_t>(state->Width) * state->Height;
  if (pixels > MaxImagePixels)
    Fatal("ERROR: %s is too large: %u x %u pixels, more than %lld.\n", state->Name, state->Width,
          state->Height, static_cast<long long>(MaxImagePixels));
  const int64_t channels = state->ColourType == PNG_COLOR_TYPE_PALETTE ? 1
                           : IsColour(state->ColourType)               ? 3
                                                                       : 1;
  const int64_t rawBytes =
      (static_cast<int64_t>(state->Width) * channels * state->BitDepth + 7) / 8 * state->Height;
  if (rawBytes > InflateRatio * state->Size + InflateSlack)
    Fatal("ERROR: Truncated image data in %s: %u x %u pixels cannot come from %lld bytes.\n",
          state->Name, state->Width, state->Height, static_cast<long long>(state->Size));
}

VectorElement SampleAt(const unsigned char *row, int64_t index, int depth) {
  if (depth == 16) return row[2 * index] << 8 | row[2 * index + 1];
  return row[index];
}

// The luma of a row of colour samples into row y of the image.
void TakeColourRow(const unsigned char *row, int depth, GreyImage *image, int32_t y) {
  const int64_t start = static_cast<int64_t>(y) * image->Width;
  for (int32_t x = 0; x < image->Width; ++x) {
    const int64_t first = static_cast<int64_t>(x) * 3;
    SetGreySample(image, start + x,
                  Bt601Luma(SampleAt(row, first, depth), SampleAt(row, first + 1, depth),
                            SampleAt(row, first + 2, depth)));
  }
}

// A 16-bit grey image read into its own pixels as big-endian pairs: each
// pair made a sample where it lies.
void TakeBigEndianPairs(GreyImage *image) {
  auto *bytes = static_cast<unsigned char *>(image->Pixels);
  auto *samples = static_cast<uint16_t *>(image->Pixels);
  const int64_t count = static_cast<int64_t>(image->Width) * image->Height;
  for (int64_t i = 0; i < count; ++i)
    samples[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
}

// 8 bits for a MaxValue up to 255, else 16; samples are scaled to the
// depth's range.
int OutputDepth(int32_t maxValue) { return maxValue <= 255 ? 8 : 16; }

}  // namespace

bool HasPngSignature(const unsigned char *data, int64_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

void DecodePng(const char *name, const unsigned char *data, int64_t size, bool convertColour,
               GreyImage *image) {
  PngState state;
  state.Name = name;
  state.Data = data;
  state.Size = size;
  // The header first, so that every buffer is allocated outside libpng's
  // error jumps.
  if (!RunReadingPass(&state, ReadHeader))
    Fatal("ERROR: Bad PNG image %s: %s.\n", name, state.Message);
  CheckHeader(&state, convertColour);
  const int channels = IsColour(state.ColourType) ? 3 : 1;
  const int depth = state.BitDepth == 16 ? 16 : 8;
  state.RowBytes = static_cast<int64_t>(state.Width) * channels * (depth / 8);
  const int32_t height = static_cast<int32_t>(state.Height);
  GreyImage read;
  read.Width = static_cast<int32_t>(state.Width);
  read.Height = height;
  read.MaxValue = depth == 16 ? 65535 : 255;
  AllocateGreyPixels(&read);
  // A grey image's rows are read into its own pixels (a row of samples as
  // the pixels hold them at 8 bits, of big-endian pairs at 16); a colour
  // image's into rows of their own, of which the pixels take the luma.
  unsigned char *rows = channels == 1 ? static_cast<unsigned char *>(read.Pixels)
                                      : ALLOCATE_ARRAY(unsigned char, (state.RowBytes * height));
  state.RowPointers = ALLOCATE_ARRAY(png_bytep, height);
  for (int32_t y = 0; y < height; ++y) state.RowPointers[y] = rows + state.RowBytes * y;
  const bool done = RunReadingPass(&state, ReadRows);
  if (done && channels == 1 && depth == 16) TakeBigEndianPairs(&read);
  if (done && channels != 1)
    for (int32_t y = 0; y < height; ++y) TakeColourRow(state.RowPointers[y], depth, &read, y);
  if (channels != 1) deallocate(rows);
  deallocate(state.RowPointers);
  if (!done) {
    FreeGreyImage(&read);
    Fatal("ERROR: Bad PNG image %s: %s.\n", name, state.Message);
  }
  *image = read;
}

namespace {

struct PngWriteState {
  const GreyImage *Image = nullptr;
  std::FILE *File = nullptr;
  char Message[256] = {};
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  unsigned char *Row = nullptr;  // two bytes a pixel, allocated before libpng starts
};

// One row in the output depth: a byte per sample at 8 bits, two bytes, most
// significant first, at 16.
void EncodeRow(const GreyImage *image, int32_t y, int depth, unsigned char *row) {
  const int64_t top = (int64_t{1} << depth) - 1;
  const int32_t maxValue = image->MaxValue;
  const bool scaled = maxValue != top;
  const int64_t start = static_cast<int64_t>(y) * image->Width;
  for (int32_t x = 0; x < image->Width; ++x) {
    const VectorElement sample = GreySample(image, start + x);
    int64_t value = sample < 0 ? 0 : sample > maxValue ? maxValue : sample;
    if (scaled) value = (value * top + maxValue / 2) / maxValue;
    if (depth == 16) {
      row[2 * x] = static_cast<unsigned char>(value >> 8);
      row[2 * x + 1] = static_cast<unsigned char>(value & 0xFF);
    } else {
      row[x] = static_cast<unsigned char>(value);
    }
  }
}

void WriteRows(PngWriteState *state) {
  const GreyImage *image = state->Image;
  const int depth = OutputDepth(image->MaxValue);
  png_init_io(state->Png, state->File);
  png_set_IHDR(state->Png, state->Info, static_cast<png_uint_32>(image->Width),
               static_cast<png_uint_32>(image->Height), depth, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fast deflate: the mosaics are large and flat, and level 6 costs
  // several times the time for a few per cent of size.
  png_set_compression_level(state->Png, 2);
  png_write_info(state->Png, state->Info);
  for (int32_t y = 0; y < image->Height; ++y) {
    EncodeRow(image, y, depth, state->Row);
    png_write_row(state->Png, state->Row);
  }
  png_write_end(state->Png, nullptr);
}

bool RunWritingPass(PngWriteState *state) {
  state->Png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, state->Message, OnPngError, OnPngWarning);
  if (state->Png == nullptr) Fatal("ERROR: Out of memory for libpng.\n");
  state->Info = png_create_info_struct(state->Png);
  volatile bool done = false;
  if (state->Info != nullptr) {
    if (setjmp(png_jmpbuf(state->Png)) == 0) {
      WriteRows(state);
      done = true;
    }
  }
  png_destroy_write_struct(&state->Png, &state->Info);
  return done;
}

}  // namespace

void EncodePng(std::FILE *file, const char *name, const GreyImage *image) {
  PngWriteState state;
  state.Image = image;
  state.File = file;
  state.Row = ALLOCATE_ARRAY(unsigned char, static_cast<int64_t>(image->Width) * 2);
  const bool done = RunWritingPass(&state);
  deallocate(state.Row);
  if (!done) Fatal("ERROR: Couldn't write the file: %s (%s)\n", name, state.Message);
}
