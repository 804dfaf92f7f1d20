#pragma once
// vqtool: the companion program of TARVEN. It makes training sets from grey
// images and CSV files, shows training sets and codebooks as text and CSV,
// and draws their vectors as a picture. Every bad input is reported with an
// "ERROR: " message on standard error and ends the process with
// ExitProcess(-1). This header joins the program's parts; it is internal
// to vqtool and not installed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cb.h"
#include "compact.h"
#include "lloyd.h"
#include "memctrl.h"

// The whole run of the program on its command line: the overview, the
// version, or one command. Returns the exit status (0, or 255 when no
// command is given); every error ends the process.
int VqtoolMain(int argc, char **argv);

// ---- The command line ----
constexpr int MaxPositionals = 8;

// What the command line holds once the options are taken out.
struct VqtoolArguments {
  const char *Command = nullptr;
  const char *Positional[MaxPositionals] = {};  // the arguments after the command
  int PositionalCount = 0;                      // all of them, also those not kept
  int Overwrite = 0;                            // -O
  int FreqColumn = 0;                           // --freq
  int64_t MaxValue = -1;                        // --max=N; -1 when not given
  int Zoom = 1;                                 // --zoom=N
  // The options of the research commands.
  int Psnr = 0;               // --psnr
  int32_t Iterations = 0;     // --iterations=K; 0 when not given
  int Quiet = 0;              // --quiet
  int Indices = 0;            // --indices
  int Duplicates = 0;         // -D
  int WholeSpace = 0;         // -W
  int Header = -1;            // --header 1, --no-header 0, -1 when neither is given
  int CodebookOutput = 0;     // --codebook
  int ConvertColour = 0;      // --grey
  int Csv = 0;                // --csv
  int32_t HistogramBins = 0;  // --histogram=BINS; 0 when not given
  // Every positional argument, PositionalCount of them, for the commands
  // that take any number (a part of the argv given to VqtoolMain).
  char **AllPositional = nullptr;
  int Plain = 0;         // --plain
  int32_t Trials = 0;    // --trials=T; 0 when not given
  double Seconds = 0.0;  // --seconds=X; 0 when not given
  int OptionsGiven = 0;  // a bit for each option on the command line
};

// A command as the table of the command line holds it. The run checks the
// options and the count of positional arguments against the record before
// it calls Run, and builds the usage line from it.
struct VqtoolCommand {
  const char *Name;
  void (*Run)(const VqtoolArguments *);
  int Options;           // the options it takes, one bit each
  const char *Operands;  // its positional arguments, as the usage line shows them
  int Fewest;            // positional arguments at the least
  int Most;              // and at the most
  const char *Summary;   // its line in the overview
  int Together = 1;      // the optional arguments come in groups of this many
};

// The commands in the order the overview lists them; *count receives their
// number. The table is static and never changes.
[[nodiscard]] const VqtoolCommand *VqtoolCommandTable(int *count);
// The arguments part of the command's usage line ("[-O] FILE [OUT.csv]"):
// its options in brackets, then its operands, in text (capacity bytes).
void CommandUsage(const VqtoolCommand *command, char *text, size_t capacity);

// Each command does its work on arguments the run has checked against its
// record and releases what it allocated; it ends the process on every error.
void InfoCommand(const VqtoolArguments *arguments);
void PrintCommand(const VqtoolArguments *arguments);
void CsvCommand(const VqtoolArguments *arguments);
void FromImageCommand(const VqtoolArguments *arguments);
void FromCsvCommand(const VqtoolArguments *arguments);
void ToImageCommand(const VqtoolArguments *arguments);
void ErrorCommand(const VqtoolArguments *arguments);
void BestCommand(const VqtoolArguments *arguments);
void RefineCommand(const VqtoolArguments *arguments);
void KMeansPlusPlusCommand(const VqtoolArguments *arguments);
void SwapCommand(const VqtoolArguments *arguments);
void EncodeCommand(const VqtoolArguments *arguments);
void StatsCommand(const VqtoolArguments *arguments);
void GreyCommand(const VqtoolArguments *arguments);

// A decimal number from lowest (0 or more) to highest written with digits
// only; ends the run with a message that names it by what otherwise.
[[nodiscard]] int32_t ParseWholeNumber(const char *text, const char *what, int32_t lowest,
                                       int32_t highest);

// A time in seconds above 0 and at most 10000000, written with digits and
// at most one decimal point ("2", "0.5"); ends the run otherwise.
[[nodiscard]] double ParseSeconds(const char *text);

// ---- Files shared by the commands ----
// "codebook" for CodebookFile, "training set" for any other type.
[[nodiscard]] const char *KindName(int type);
// Reads a training set or a codebook into an empty record. name may lack
// its extension (.ts is tried first, then .cb); resolved (FileNameCapacity
// bytes) receives the name of the file read. Returns its FileType; ends the
// run when the file is missing or of another kind.
int ReadVectorFile(const char *name, Codebook *codebook, char *resolved);
// The same for a file that must be of the given type (TrainingSetFile or
// CodebookFile); ends the run when it is the other.
void ReadVectorFileOfKind(const char *name, int type, Codebook *codebook, char *resolved);
// The same into the compact form (an empty record; FreeCompactSet releases it).
void ReadCompactFileOfKind(const char *name, int type, CompactSet *set, char *resolved);
// The output name with ".extension" added when its last part has none, in
// resolved (FileNameCapacity bytes); ends the run when it does not fit.
void NameOutput(const char *given, const char *extension, char *resolved);
// Ends the run when the output exists and overwrite is not 1, or when the
// output names the input (input may be null).
void CheckOutputName(const char *output, const char *input, int overwrite);
// "<x>x<y> <what> of <last part of path>" in method (TextBufferSize
// bytes), cut to what a version 2 header carries back (78 characters),
// control characters replaced by "?".
void DescribeSource(char *method, int blockSizeX, int blockSizeY, const char *what,
                    const char *path);
// Flushes standard output; ends the run when it could not be written.
void CheckStandardOutput();
// A new array of capacity items that begins with the first count items of
// old, which it releases; for the buffers that grow as their input comes.
template <class T>
[[nodiscard]] T *GrowArray(T *old, int64_t count, int64_t capacity) {
  T *grown = ALLOCATE_ARRAY(T, capacity);
  if (count > 0) std::memcpy(grown, old, static_cast<size_t>(count) * sizeof(T));
  deallocate(old);
  return grown;
}

// ---- Text out: fast forms of what info, print and csv show ----
// The number of vectors equal to a later vector in the file, as
// DuplicatesInCodebook counts them, through a hash table.
[[nodiscard]] int CountDuplicateVectors(const Codebook *codebook);
// The bytes of PrintCodebook, written in few large writes.
void WriteListing(std::FILE *stream, const Codebook *codebook);
// The CSV form of the vectors: a header line, then elements, frequency and,
// when any vector has one, the name.
void WriteCsv(std::FILE *stream, const Codebook *codebook);

// ---- Grey images ----
// A grey image in memory: Width x Height samples, row by row, 0..MaxValue,
// each held in one byte up to MaxValue 255, else in two (every PGM and PNG
// sample fits in 16 bits).
struct GreyImage {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t MaxValue = 0;
  int32_t SampleBytes = 0;  // 1 (uint8_t samples) or 2 (uint16_t)
  void *Pixels = nullptr;   // owned, Width x Height samples
};
// Sets SampleBytes from MaxValue and allocates the pixels (not cleared) of
// an image whose Width, Height and MaxValue are set.
void AllocateGreyPixels(GreyImage *image);
// Sample i of the image (row by row), and sample i set to value (in
// 0..MaxValue).
[[nodiscard]] inline VectorElement GreySample(const GreyImage *image, int64_t i) {
  if (image->SampleBytes == 1) return static_cast<const uint8_t *>(image->Pixels)[i];
  return static_cast<const uint16_t *>(image->Pixels)[i];
}
inline void SetGreySample(GreyImage *image, int64_t i, VectorElement value) {
  if (image->SampleBytes == 1)
    static_cast<uint8_t *>(image->Pixels)[i] = static_cast<uint8_t>(value);
  else
    static_cast<uint16_t *>(image->Pixels)[i] = static_cast<uint16_t>(value);
}
// The count samples from sample first on into values.
void GreySamples(const GreyImage *image, int64_t first, int64_t count, VectorElement *values);
// Reads a grey image (PGM or PNG, found from its first bytes; "-" reads standard input); colour
// and palette images are refused unless convertColour; ends the run on every error.
void ReadGreyImage(const char *name, bool convertColour, GreyImage *image);
// Writes the image as PNG (name ends in .png) or PGM (.pgm; "-" writes PGM to standard output);
// refuses any other ending; an existing file is replaced only when overwrite is 1; ends the run on
// every error.
void WriteGreyImage(const char *name, const GreyImage *image, int overwrite);
// Releases the pixels and leaves an empty image.
void FreeGreyImage(GreyImage *image);
// The most pixels an image read or written may have: a limit on the
// memory a header can ask for.
constexpr int64_t MaxImagePixels = int64_t{1} << 28;

// ---- Sets of different vectors ----
// Collects vectors of one length, merging equal ones: each different vector
// is kept once, in the order of its first appearance, with the sum of the
// frequencies it came with. Lookup goes through a hash table.
struct VectorSet {
  int32_t Length = 0;                 // elements per vector
  int32_t Count = 0;                  // different vectors so far
  int64_t Capacity = 0;               // vectors Elements has room for
  VectorElement *Elements = nullptr;  // owned, Count x Length
  int64_t *Freq = nullptr;            // owned, Capacity sums
  uint64_t *Hash = nullptr;           // owned, Capacity hash values
  int32_t *Slots = nullptr;           // owned, SlotCount indices, -1 for empty
  int64_t SlotCount = 0;              // a power of two, at least twice Count
};

// Makes set, a new record, an empty set of vectors of length elements.
void InitializeVectorSet(VectorSet *set, int length);
// Releases what the set owns and leaves an empty record.
void FreeVectorSet(VectorSet *set);
// Adds freq to the vector equal to vector, or appends a copy of vector with
// freq. Returns its index; ends the run beyond INT32_MAX different vectors.
int AddToVectorSet(VectorSet *set, const VectorElement *vector, int64_t freq);
// Appends a copy of vector with freq even when an equal one is there;
// returns its index.
int AppendToVectorSet(VectorSet *set, const VectorElement *vector, int64_t freq);
// The sum of all frequencies.
[[nodiscard]] int64_t VectorSetTotalFreq(const VectorSet *set);
// Makes trainingSet, an empty record, a training set of the set's vectors in
// their order, with the given header values. Ends the run when the total
// frequency does not fit in 32 bits.
void VectorSetToTrainingSet(const VectorSet *set, Codebook *trainingSet, int blockSizeX,
                            int blockSizeY, int bytesPerElement, int maxValue,
                            const char *generationMethod);

// ---- Shared by the research commands ----
// Reads the codebook for trainingSet into an empty record: a codebook file
// of the set's block shape, with at least one vector, and of its MaxValue
// when sameMaxValue (else another MaxValue gets a note on standard error);
// ends the run otherwise.
void ReadCodebookArgument(const char *name, const Codebook *trainingSet, Codebook *codebook,
                          char *resolved, bool sameMaxValue);
// The codebook's header from its input may hold fewer bytes per element
// than its new elements (from the training set) need: raises it to what
// they need.
void WidenElementBytes(Codebook *codebook);
// Prints "PSNR %.4f dB" and a line end for the mean squared error and the
// peak value (both above 0).
void PrintPsnr(std::FILE *stream, double meanSquaredError, int32_t peak);

// ---- Nearest codevectors ----
// encode codes the blocks of an image a chunk at a time, row by row: at
// most this many blocks, and at most about EncodeChunkSamples samples in
// all (one block at the least), so that what the search holds beside the
// image stays small.
constexpr int32_t EncodeChunkBlocks = 65536;
constexpr int64_t EncodeChunkSamples = int64_t{1} << 20;
// Sets the most blocks of a chunk (at least 1) in place of
// EncodeChunkBlocks, for the tests that cut small images into many
// chunks; returns the setting it replaces.
int32_t SetEncodeChunkBlocks(int32_t blocks);
