// The command line of vqtool, its usage texts, the helpers every command
// shares, and the three commands that show a file: info, print and csv.
#include <cstring>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "tarven_version.h"
#include "vqtool.h"

namespace {

// Turns a command line into the run of one command. VqtoolMain answers requests for the version or
// help itself; otherwise SplitArguments fills one VqtoolArguments, FindCommand looks up the record
// and its Run gets those arguments. The commands here first let CheckArguments refuse unsuitable
// options and counts, then load a Codebook through ReadVectorFile, print or write it, and free it.
// Errors are not handed back through return values: Fatal reports them where they are found and
// ends the run.
struct CommandRecord {
  const char *Name;
  void (*Run)(const VqtoolArguments *);
  const char *Usage;    // the arguments, as the usage line shows them
  const char *Summary;  // one line for the overview
};

// The overview lists the commands in this order. The usage text is only shown, not parsed: info,
// print and csv pass their real limits to CheckArguments themselves, so a change to their
// arguments or options has to be made in both places.
const CommandRecord Commands[] = {
    {"info", InfoCommand, "FILE", "header, duplicates and centroid of a training set or codebook"},
    {"print", PrintCommand, "FILE", "every vector with its frequency and mean"},
    {"csv", CsvCommand, "[-O] FILE [OUT.csv]",
     "one CSV line per vector: elements, frequency[, name]; to standard output without OUT"},
    {"from-image", FromImageCommand, "[-O] [--grey] IMAGE BX BY OUT.ts",
     "training set of the BX x BY blocks of a grey PGM or PNG image; \"-\" reads standard input"},
    {"from-csv", FromCsvCommand,
     "[-O] [--freq] [--max=N] [--header|--no-header] [--codebook] FILE.csv OUT.ts [BX BY]",
     "training set (or codebook) of the vectors of a CSV file; \"-\" reads standard input"},
    {"to-image", ToImageCommand, "[-O] [--zoom=N] FILE OUT.png|OUT.pgm|- [COLUMNS]",
     "the vectors of FILE drawn side by side as a PNG or PGM image"},
    {"error", ErrorCommand, "[--psnr] TS CB", "average error of training set TS coded with codebook CB"},
    {"best", BestCommand, "[-O] [-D] [-W] TS S N OUT.cb",
     "the best of N random codebooks of S vectors, drawn as tarven draws them"},
    {"refine", RefineCommand, "[-O] [--iterations=K] [--quiet] TS CB OUT.cb",
     "codebook CB improved by the generalised Lloyd algorithm on TS"},
    {"encode", EncodeCommand, "[-O] [--indices] IMAGE CB OUT",
     "IMAGE coded with CB block by block: the reconstruction or the indices"},
};

// Matches the whole name, case included. The result points into the constant table, so nobody
// frees it; null means that no command has this name.
const CommandRecord *FindCommand(const char *name) {
  for (const CommandRecord &command : Commands)
    if (std::strcmp(command.Name, name) == 0) return &command;
  return nullptr;
}

// The stream is the caller's choice: standard output when the overview is the answer, standard
// error when it follows an error message.
void PrintOverview(std::FILE *stream) {
  std::fputs("vqtool: makes and shows the training sets and codebooks of tarven.\n\n", stream);
  std::fputs("Usage: vqtool COMMAND [options] ARGUMENTS\n\n", stream);
  for (const CommandRecord &command : Commands) {
    std::fprintf(stream, "  vqtool %s %s\n", command.Name, command.Usage);
    std::fprintf(stream, "      %s\n", command.Summary);
  }
  std::fputs("\nOptions:\n"
             "  -O        overwrite an existing output file\n"
             "  --freq    the last number of each CSV line is the vector's frequency\n"
             "  --max=N   MaxValue of the training set (default: its largest element)\n"
             "  --zoom=N  draw every element as N x N pixels (1..64, default 1)\n"
             "  --psnr    also the PSNR in dB for the peak value MaxValue\n"
             "  -D, -W    draw with duplicates, from the whole vector space (as tarven)\n"
             "  --iterations=K  at most K iterations (default: until no vector moves)\n"
             "  --quiet   no line per iteration\n"
             "  --indices write the codevector index of every block instead\n"
             "  --header, --no-header  the first CSV line is (is not) a header\n"
             "  --codebook  from-csv writes a codebook (.cb), every line a codevector\n"
             "  --grey    from-image converts a colour image to grey (BT.601 weights)\n"
             "\nFILE may be named without its extension: FILE.ts is tried, then FILE.cb.\n"
             "Errors end the run with status 255. See vqtool(1).\n",
             stream);
}

// Expects a single bit; a combination of bits ends in "?". One name stands for all spellings of an
// option, so a refused -d is reported as -D, and a refused --no-header as --header.
const char *OptionName(int option) {
  switch (option) {
    case OptionOverwrite: return "-O";
    case OptionFreq: return "--freq";
    case OptionMax: return "--max";
    case OptionZoom: return "--zoom";
    case OptionPsnr: return "--psnr";
    case OptionIterations: return "--iterations";
    case OptionQuiet: return "--quiet";
    case OptionIndices: return "--indices";
    case OptionDuplicates: return "-D";
    case OptionWholeSpace: return "-W";
    case OptionHeader: return "--header";
    case OptionCodebook: return "--codebook";
    case OptionGrey: return "--grey";
    default: return "?";
  }
}

// Works out from the stored values which options were on the command line, so a new option needs a
// line here or CheckArguments cannot refuse it. MaxValue and Header count from 0 upwards, as 0 is
// a valid setting for both; they must therefore be negative while not given. Iterations can use 0
// for that, since the parser accepts nothing below 1.
int OptionsGiven(const VqtoolArguments *arguments) {
  int given = 0;
  if (arguments->Overwrite) given |= OptionOverwrite;
  if (arguments->FreqColumn) given |= OptionFreq;
  if (arguments->MaxValue >= 0) given |= OptionMax;
  // Zoom has a flag of its own because --zoom=1 asks for the default value and could not be told
  // from no option at all.
  if (arguments->ZoomGiven) given |= OptionZoom;
  if (arguments->Psnr) given |= OptionPsnr;
  if (arguments->Iterations > 0) given |= OptionIterations;
  if (arguments->Quiet) given |= OptionQuiet;
  if (arguments->Indices) given |= OptionIndices;
  if (arguments->Duplicates) given |= OptionDuplicates;
  if (arguments->WholeSpace) given |= OptionWholeSpace;
  if (arguments->Header >= 0) given |= OptionHeader;
  if (arguments->CodebookOutput) given |= OptionCodebook;
  if (arguments->ConvertColour) given |= OptionGrey;
  return given;
}

// The options of the research commands; false for any other argument.
bool TakeResearchOption(const char *argument, VqtoolArguments *arguments) {
  // The 13 characters compared include the "=", so a bare --iterations is not taken here and ends
  // as an unknown option in SplitArguments.
  if (std::strcmp(argument, "--psnr") == 0) arguments->Psnr = 1;
  else if (std::strcmp(argument, "--quiet") == 0) arguments->Quiet = 1;
  else if (std::strcmp(argument, "--indices") == 0) arguments->Indices = 1;
  else if (std::strcmp(argument, "-D") == 0 || std::strcmp(argument, "-d") == 0)
    arguments->Duplicates = 1;
  else if (std::strcmp(argument, "-W") == 0 || std::strcmp(argument, "-w") == 0)
    arguments->WholeSpace = 1;
  else if (std::strncmp(argument, "--iterations=", 13) == 0)
    arguments->Iterations = ParseWholeNumber(argument + 13, "--iterations", 1, INT32_MAX);
  else
    return false;
  return true;
}

// Takes the options out of the command line; the first other argument is
// the command, the rest are its positional arguments.
void SplitArguments(int argc, char **argv, VqtoolArguments *arguments) {
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (std::strcmp(argument, "-O") == 0 || std::strcmp(argument, "-o") == 0) {
      arguments->Overwrite = 1;
    } else if (std::strcmp(argument, "--freq") == 0) {
      arguments->FreqColumn = 1;
    } else if (std::strncmp(argument, "--max=", 6) == 0) {
      arguments->MaxValue = ParseWholeNumber(argument + 6, "--max", 0, INT32_MAX);
    } else if (std::strncmp(argument, "--zoom=", 7) == 0) {
      arguments->Zoom = ParseWholeNumber(argument + 7, "--zoom", 1, 64);
      arguments->ZoomGiven = 1;
    } else if (TakeResearchOption(argument, arguments)) {
    } else if (std::strcmp(argument, "--header") == 0 || std::strcmp(argument, "--no-header") == 0) {
      // Character 2 is the first after the dashes: 'h' in --header, 'n' in --no-header.
      int header = argument[2] == 'h' ? 1 : 0;
      // Repeating the same spelling is harmless; only the opposite one is refused. This needs
      // Header to be negative until the first of them is seen.
      if (arguments->Header >= 0 && arguments->Header != header)
        Fatal("ERROR: --header and --no-header exclude each other.\n");
      arguments->Header = header;
    } else if (std::strcmp(argument, "--codebook") == 0) {
      arguments->CodebookOutput = 1;
    } else if (std::strcmp(argument, "--grey") == 0 || std::strcmp(argument, "--gray") == 0) {
      arguments->ConvertColour = 1;
    } else if (argument[0] == '-' && argument[1] != '\0') {
      // A lone "-" gets past this test and becomes an ordinary argument, which csv reads as
      // standard output. Anything longer that starts with a dash is refused here, even a negative
      // number.
      Fatal("ERROR: Unknown option %s\n", argument);
    } else if (arguments->Command == nullptr) {
      arguments->Command = argument;
    } else {
      // Arguments beyond the array are not stored but still counted, so the count check of the
      // command sees the true number and can refuse it.
      if (arguments->PositionalCount < MaxPositionals)
        arguments->Positional[arguments->PositionalCount] = argument;
      ++arguments->PositionalCount;
    }
  }
}

// Any type but CodebookFile is called a training set; ReadVectorFile has already ended the run for
// partitionings and unrecognised files.
const char *KindName(int type) { return type == CodebookFile ? "codebook" : "training set"; }

// Output to stdout is buffered, so a full disk may show only at the flush; ferror also catches a
// write that failed earlier. Without this check a truncated result could end with status 0.
void CheckStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    Fatal("ERROR: Couldn't write to standard output.\n");
}

}  // namespace

// ---- Helpers ----

void CheckArguments(const VqtoolArguments *arguments, int fewest, int most, int options) {
  // Used without a null test: VqtoolMain starts a command only after finding this same name in the
  // table.
  const CommandRecord *command = FindCommand(arguments->Command);
  // What remains are the bits given but not accepted. For "print -O FILE" the accepted set is 0,
  // so OptionOverwrite remains and is refused.
  int unwanted = OptionsGiven(arguments) & ~options;
  // Tries the bits from the lowest up, so with several unwanted options the one with the lowest
  // bit is named. The loop ends once the bit passes the value of unwanted; option > 0 guards the
  // shift.
  for (int option = 1; option > 0 && option <= unwanted; option <<= 1) {
    if (unwanted & option) {
      ErrorMessage("ERROR: Option %s does not apply to %s.\n", OptionName(option), command->Name);
      Fatal("Usage: vqtool %s %s\n", command->Name, command->Usage);
    }
  }
  int count = arguments->PositionalCount;
  if (count < fewest || count > most) WrongArgumentCount(arguments);
}

// Names the command and shows its usage line, then ends the run; callers need no return path of
// their own.
void WrongArgumentCount(const VqtoolArguments *arguments) {
  const CommandRecord *command = FindCommand(arguments->Command);
  if (command == nullptr) {
    Fatal("ERROR: Unknown command %s.\n", arguments->Command);
  }
  ErrorMessage("ERROR: Wrong number of arguments for %s.\n", command->Name);
  Fatal("Usage: vqtool %s %s\n", command->Name, command->Usage);
}

// Accepts decimal digits only: a sign, a space or a trailing letter makes the text invalid.
// Leading zeros are allowed. what is the name shown in the message, and both limits are inclusive.
int32_t ParseWholeNumber(const char *text, const char *what, int32_t lowest, int32_t highest) {
  int64_t value = 0;
  // Empty text, as in "--max=", is invalid from the start; the loop alone would let it through as
  // 0.
  bool valid = text[0] != '\0';
  for (const char *c = text; valid && *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') valid = false;
    else if ((value = value * 10 + (*c - '0')) > highest) valid = false;
  }
  if (!valid || value < lowest)
    Fatal("ERROR: %s must be a whole number from %d to %d, not \"%s\".\n", what, lowest, highest,
          text);
  return static_cast<int32_t>(value);
}

// Loads a training set or codebook and returns which of the two it is. resolved must hold
// FileNameCapacity characters and receives the name of the file actually read. The caller owns the
// filled codebook and releases it with FreeCodebook.
int ReadVectorFile(const char *name, Codebook *codebook, char *resolved) {
  size_t length = std::strlen(name);
  // The 4 leaves room for an extension such as ".ts" and the closing null.
  if (length + 4 > FileNameCapacity) Fatal("ERROR: File name too long: %s\n", name);
  std::memcpy(resolved, name, length + 1);
  int type = DetermineCBFileTypeConsideringOrder(resolved, 12, FileNameCapacity);
  if (type == PartitioningFile)
    Fatal("ERROR: %s is a partitioning, not a training set or codebook.\n", resolved);
  if (type == NoFileType) {
    // The two messages separate a missing file from one of the wrong kind; both quote the name as
    // the user typed it.
    if (!ExistFile(name)) Fatal("ERROR: Cannot find the file: %s\n", name);
    Fatal("ERROR: Not a training set or codebook: %s\n", name);
  }
  ReadCodebook(resolved, codebook);
  return type;
}

// Copies the given name to resolved, which must hold FileNameCapacity characters, and lets
// CheckFileName apply the extension there; given itself stays unchanged.
void NameOutput(const char *given, const char *extension, char *resolved) {
  size_t length = std::strlen(given);
  if (length + 1 > FileNameCapacity) Fatal("ERROR: File name too long: %s\n", given);
  std::memcpy(resolved, given, length + 1);
  if (CheckFileName(resolved, extension) != 0)
    Fatal("ERROR: File name too long: %s\n", given);
}

// Must run before the output is opened, since creating the file could destroy the input. A null
// input skips the comparison. Using the input as output is refused even with -O, which only lifts
// the second check.
void CheckOutputName(const char *output, const char *input, int overwrite) {
  if (input != nullptr && EqualFileNames(input, output))
    Fatal("ERROR: Input and output filenames should be different.\n");
  if (overwrite != 1 && ExistFile(output)) Fatal("ERROR: File already exists: %s\n", output);
}

// Builds the text for a codebook's GenerationMethod from the block size and the file name without
// its directories: 4, 4, "blocks" and "in/a.pgm" give "4x4 blocks of a.pgm". method must hold
// TextLength characters; longer text is cut off.
void DescribeSource(char *method, int blockSizeX, int blockSizeY, const char *what,
                    const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::snprintf(method, TextLength, "%dx%d %s of %s", blockSizeX, blockSizeY, what, base);
  // Control characters in a file name, such as a line break, become '?', so the description stays
  // on one line. The cast matters where char is signed: bytes from 0x80 up would be negative there
  // and be replaced as well.
  for (char *c = method; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
}

// The fewest bytes that hold every value of the range: 255 needs 1, 256 needs 2, 65536 needs 3 and
// 16777216 needs 4. A negative smallest value takes the full 4 whatever the largest is.
int BytesForValues(int64_t smallest, int64_t largest) {
  if (smallest < 0 || largest > 0xFFFFFF) return 4;
  if (largest > 0xFFFF) return 3;
  if (largest > 0xFF) return 2;
  return 1;
}

// ---- info, print, csv ----

void InfoCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 1, 1, 0);
  char name[FileNameCapacity];
  Codebook codebook;
  int type = ReadVectorFile(arguments->Positional[0], &codebook, name);
  std::printf("File:             %s\n", name);
  std::printf("Kind:             %s\n", KindName(type));
  std::printf("VersionString:    %s\n", codebook.VersionString);
  std::printf("BlockSizeX:       %d\n", codebook.BlockSizeX);
  std::printf("BlockSizeY:       %d\n", codebook.BlockSizeY);
  std::printf("CodebookSize:     %d\n", codebook.CodebookSize);
  std::printf("TotalFreq:        %d\n", codebook.TotalFreq);
  std::printf("BytesPerElement:  %d\n", codebook.BytesPerElement);
  std::printf("SpareValue1:      %d\n", codebook.SpareValue1);
  std::printf("MaxValue:         %d\n", codebook.MaxValue);
  std::printf("SpareValue2:      %d\n", codebook.SpareValue2);
  std::printf("GenerationMethod: %s\n", codebook.GenerationMethod);
  std::printf("Duplicates:       %d\n", CountDuplicateVectors(&codebook));
  // With a total frequency of 0 there is no weighted mean to compute, so the centroid is skipped.
  if (codebook.TotalFreq == 0) {
    std::printf("Centroid:         none (the total frequency is 0)\n");
  } else {
    int length = VectorLength(&codebook);
    VectorElement *centroid = CreateEmptyVector(length);
    CodebookCentroid(&codebook, centroid);
    // The label ends without a space because each number prints its own in front.
    std::printf("Centroid:        ");
    for (int k = 0; k < length; ++k) std::printf(" %d", centroid[k]);
    std::printf("\n");
    FreeVector(centroid);
  }
  FreeCodebook(&codebook);
}

void PrintCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 1, 1, 0);
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  WriteListing(stdout, &codebook);
  FreeCodebook(&codebook);
}

// csv FILE [OUT]: standard output without OUT or with "-".
void CsvCommand(const VqtoolArguments *arguments) {
  CheckArguments(arguments, 1, 2, OptionOverwrite);
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  // A missing output name is turned into "-", so one test covers both ways of asking for standard
  // output.
  const char *output = arguments->PositionalCount == 2 ? arguments->Positional[1] : "-";
  if (std::strcmp(output, "-") == 0) {
    WriteCsv(stdout, &codebook);
  } else {
    // Compares with the resolved input name, so an input given without its extension is still
    // recognised as the same file.
    CheckOutputName(output, name, arguments->Overwrite);
    std::FILE *file = OpenFile(output, CreateForWriting, arguments->Overwrite);
    WriteCsv(file, &codebook);
    CloseWrittenFile(file, output);
  }
  FreeCodebook(&codebook);
}

// ---- The run ----

int VqtoolMain(int argc, char **argv) {
  // Warnings of the readers go to standard error, so that standard output
  // carries only what the command prints.
  OpenInfoFlow(1);
  // Only counts as the sole argument; next to others, --version goes through the normal parsing
  // and is refused as an unknown option.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vqtool %s\n", TARVEN_VERSION);
    CheckStandardOutput();
    return 0;
  }
  // Looks for help before any option is parsed, so --help works even beside a faulty option. The
  // bare word "help" counts only in first place; later it may be a file name.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
        (i == 1 && std::strcmp(argv[i], "help") == 0)) {
      PrintOverview(stdout);
      CheckStandardOutput();
      return 0;
    }
  }
  VqtoolArguments arguments;
  SplitArguments(argc, argv, &arguments);
  if (arguments.Command == nullptr) {
    // Without a command, as without any argument, the overview is the
    // answer, but the run did nothing.
    PrintOverview(stdout);
    CheckStandardOutput();
    return 255;
  }
  const char *command = arguments.Command;
  const CommandRecord *record = FindCommand(command);
  if (record == nullptr) {
    ErrorMessage("ERROR: Unknown command: %s\n\n", command);
    PrintOverview(stderr);
    // The status -1 reaches a POSIX shell as 255, the value the overview promises for errors.
    ExitProcess(-1);
  }
  record->Run(&arguments);
  OpenInfoFlow(1);
  checkmemory();
  // Comes last so that it covers everything the command printed; a failed write then still turns
  // the run into an error.
  CheckStandardOutput();
  return 0;
}
