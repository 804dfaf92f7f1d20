// vqtool's command line: the table of commands with their arguments and
// options, option parsing, the usage texts and checks built from the table,
// and the run that dispatches to a command.
#include "vqtool.h"

#include <charconv>
#include <cstring>

#include "interfc.h"
#include "memctrl.h"
#include "tarven_version.h"

namespace {

// One bit per option, for the options a command takes and those given.
constexpr int OptionOverwrite = 1;
constexpr int OptionFreq = 2;
constexpr int OptionMax = 4;
constexpr int OptionZoom = 8;
constexpr int OptionPsnr = 16;
constexpr int OptionIterations = 32;
constexpr int OptionQuiet = 64;
constexpr int OptionIndices = 128;
constexpr int OptionDuplicates = 256;
constexpr int OptionWholeSpace = 512;
constexpr int OptionHeader = 1 << 10;     // --header, --no-header
constexpr int OptionCodebook = 1 << 11;   // --codebook
constexpr int OptionGrey = 1 << 12;       // --grey
constexpr int OptionCsv = 1 << 13;        // --csv
constexpr int OptionHistogram = 1 << 14;  // --histogram=BINS
constexpr int OptionPlain = 1 << 15;      // --plain
constexpr int OptionTrials = 1 << 16;     // --trials=T
constexpr int OptionSeconds = 1 << 17;    // --seconds=X

struct OptionRecord {
  int Bit;
  const char *Name;      // as a refusal names it
  const char *Usage;     // as a usage line shows it
  const char *Spelling;  // on the command line; a value follows a final "="
  const char *Other;     // a second spelling, or null
  const char *Help;      // what it does, as a command's help shows it
  // Stores the option: value is the text after "=", or the spelling given.
  void (*Take)(const char *value, VqtoolArguments *arguments);
};

// A usage line lists a command's options in this order, and a refusal names
// the first option in it that is given and that the command does not take.
const OptionRecord Options[] = {
    {OptionOverwrite, "-O", "[-O]", "-O", "-o", "overwrite an existing output file",
     [](const char *, VqtoolArguments *a) { a->Overwrite = 1; }},
    {OptionFreq, "--freq", "[--freq]", "--freq", nullptr,
     "the last number of each CSV line is the vector's frequency",
     [](const char *, VqtoolArguments *a) { a->FreqColumn = 1; }},
    {OptionMax, "--max", "[--max=N]", "--max=", nullptr,
     "MaxValue of the training set (default: its largest element)",
     [](const char *value, VqtoolArguments *a) {
       a->MaxValue = ParseWholeNumber(value, "--max", 0, INT32_MAX);
     }},
    {OptionZoom, "--zoom", "[--zoom=N]", "--zoom=", nullptr,
     "draw every element as N x N pixels (1..64, default 1)",
     [](const char *value, VqtoolArguments *a) {
       a->Zoom = ParseWholeNumber(value, "--zoom", 1, 64);
     }},
    {OptionPsnr, "--psnr", "[--psnr]", "--psnr", nullptr,
     "also the PSNR in dB for the peak value MaxValue",
     [](const char *, VqtoolArguments *a) { a->Psnr = 1; }},
    {OptionIterations, "--iterations", "[--iterations=K]", "--iterations=", nullptr,
     "at most K iterations (default: until no vector moves)",
     [](const char *value, VqtoolArguments *a) {
       a->Iterations = ParseWholeNumber(value, "--iterations", 1, INT32_MAX);
     }},
    {OptionQuiet, "--quiet", "[--quiet]", "--quiet", nullptr, "no line per iteration",
     [](const char *, VqtoolArguments *a) { a->Quiet = 1; }},
    {OptionIndices, "--indices", "[--indices]", "--indices", nullptr,
     "write the codevector index of every block instead",
     [](const char *, VqtoolArguments *a) { a->Indices = 1; }},
    {OptionDuplicates, "-D", "[-D]", "-D", "-d", "draw with duplicates (as tarven -D)",
     [](const char *, VqtoolArguments *a) { a->Duplicates = 1; }},
    {OptionWholeSpace, "-W", "[-W]", "-W", "-w", "draw from the whole vector space (as tarven -W)",
     [](const char *, VqtoolArguments *a) { a->WholeSpace = 1; }},
    {OptionHeader, "--header", "[--header|--no-header]", "--header", "--no-header",
     "the first CSV line is (is not) a header (default: told from the line)",
     [](const char *value, VqtoolArguments *a) {
       const int header = value[2] == 'h' ? 1 : 0;
       if (a->Header >= 0 && a->Header != header)
         Fatal("ERROR: --header and --no-header exclude each other.\n");
       a->Header = header;
     }},
    {OptionCodebook, "--codebook", "[--codebook]", "--codebook", nullptr,
     "write a codebook (.cb), every line a codevector",
     [](const char *, VqtoolArguments *a) { a->CodebookOutput = 1; }},
    {OptionGrey, "--grey", "[--grey]", "--grey", "--gray",
     "take a colour image's luma (BT.601, as vqtool grey)",
     [](const char *, VqtoolArguments *a) { a->ConvertColour = 1; }},
    {OptionCsv, "--csv", "[--csv]", "--csv", nullptr, "print one CSV line",
     [](const char *, VqtoolArguments *a) { a->Csv = 1; }},
    {OptionHistogram, "--histogram", "[--histogram=BINS]", "--histogram=", nullptr,
     "add a histogram of BINS bins (1..1000)",
     [](const char *value, VqtoolArguments *a) {
       a->HistogramBins = ParseWholeNumber(value, "--histogram", 1, 1000);
     }},
    {OptionPlain, "--plain", "[--plain]", "--plain", nullptr,
     "one candidate a step instead of 2 + floor(ln S)",
     [](const char *, VqtoolArguments *a) { a->Plain = 1; }},
    {OptionTrials, "--trials", "[--trials=T]", "--trials=", nullptr,
     "at most T trials (default 1200 without --seconds)",
     [](const char *value, VqtoolArguments *a) {
       a->Trials = ParseWholeNumber(value, "--trials", 1, INT32_MAX);
     }},
    {OptionSeconds, "--seconds", "[--seconds=X]", "--seconds=", nullptr,
     "stop after X seconds (decimals allowed)",
     [](const char *value, VqtoolArguments *a) { a->Seconds = ParseSeconds(value); }},
};

// Name, what runs it, its options, its arguments as the usage line shows
// them, the fewest and most of them, the overview's line, and (from-csv's
// BX BY) how many optional arguments come together.
const VqtoolCommand Commands[] = {
    {"info", InfoCommand, 0, "FILE", 1, 1,
     "header, duplicates and centroid of a training set or codebook"},
    {"print", PrintCommand, 0, "FILE", 1, 1, "every vector with its frequency and mean"},
    {"csv", CsvCommand, OptionOverwrite, "FILE [OUT.csv]", 1, 2,
     "one CSV line per vector: elements, frequency[, name]; to standard output without OUT"},
    {"from-image", FromImageCommand, OptionOverwrite | OptionGrey, "IMAGE BX BY OUT.ts", 4, 4,
     "training set of the BX x BY blocks of a grey PGM or PNG image; \"-\" reads standard input"},
    {"from-csv", FromCsvCommand,
     OptionOverwrite | OptionFreq | OptionMax | OptionHeader | OptionCodebook,
     "FILE.csv OUT.ts [BX BY]", 2, 4,
     "training set (or codebook) of the vectors of a CSV file; \"-\" reads standard input", 2},
    {"to-image", ToImageCommand, OptionOverwrite | OptionZoom, "FILE OUT.png|OUT.pgm|- [COLUMNS]",
     2, 3, "the vectors of FILE drawn side by side as a PNG or PGM image"},
    {"error", ErrorCommand, OptionPsnr, "TS CB", 2, 2,
     "average error of training set TS coded with codebook CB"},
    {"best", BestCommand, OptionOverwrite | OptionDuplicates | OptionWholeSpace, "TS S N OUT.cb", 4,
     4, "the best of N random codebooks of S vectors, drawn as tarven draws them"},
    {"refine", RefineCommand, OptionOverwrite | OptionIterations | OptionQuiet, "TS CB OUT.cb", 3,
     3, "codebook CB improved by the generalised Lloyd algorithm on TS"},
    {"kmeanspp", KMeansPlusPlusCommand, OptionOverwrite | OptionPlain, "TS S OUT.cb", 3, 3,
     "a k-means++ start of S vectors drawn from TS"},
    {"swap", SwapCommand, OptionOverwrite | OptionTrials | OptionSeconds, "TS CB OUT.cb", 3, 3,
     "codebook CB improved by random swap on TS"},
    {"encode", EncodeCommand, OptionOverwrite | OptionIndices | OptionGrey, "IMAGE CB OUT", 3, 3,
     "IMAGE coded with CB block by block: the reconstruction or the indices"},
    {"stats", StatsCommand, OptionCsv | OptionHistogram, "FILE...", 1, INT32_MAX,
     "count, mean, deviation, extremes and quartiles of error lines; \"-\" reads standard input"},
    {"grey", GreyCommand, OptionOverwrite, "IMAGE OUT.png|OUT.pgm|-", 2, 2,
     "the grey image --grey takes of a colour IMAGE (BT.601 luma), as PNG or PGM"},
};

constexpr int CommandCount = static_cast<int>(sizeof Commands / sizeof Commands[0]);

// Longer than the longest usage text.
constexpr size_t UsageCapacity = 256;

const VqtoolCommand *FindCommand(const char *name) {
  for (const VqtoolCommand &command : Commands)
    if (std::strcmp(command.Name, name) == 0) return &command;
  return nullptr;
}

void PrintOverview(std::FILE *stream) {
  std::fputs("vqtool: makes and shows the training sets and codebooks of tarven.\n\n", stream);
  std::fputs("Usage: vqtool COMMAND [options] ARGUMENTS\n\n", stream);
  for (const VqtoolCommand &command : Commands) {
    char usage[UsageCapacity];
    CommandUsage(&command, usage, sizeof usage);
    std::fprintf(stream, "  vqtool %s %s\n", command.Name, usage);
    std::fprintf(stream, "      %s\n", command.Summary);
  }
  std::fputs(
      "\nOptions:\n"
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
      "  --grey    from-image and encode take a colour image's luma (BT.601, as vqtool grey)\n"
      "  --csv     stats prints one CSV line\n"
      "  --histogram=BINS  stats adds a histogram of BINS bins (1..1000)\n"
      "\nFILE may be named without its extension: FILE.ts is tried, then FILE.cb.\n"
      "Errors end the run with status 255. See vqtool(1).\n",
      stream);
}

// One command's help: its usage line, what it does and its options.
void PrintCommandHelp(const VqtoolCommand *command) {
  char usage[UsageCapacity];
  CommandUsage(command, usage, sizeof usage);
  std::printf("Usage: vqtool %s %s\n%s\n", command->Name, usage, command->Summary);
  if (command->Options == 0) {
    std::printf("\nOptions: none\n");
    return;
  }
  std::printf("\nOptions:\n");
  for (const OptionRecord &option : Options) {
    if ((command->Options & option.Bit) == 0) continue;
    // The usage line's spelling without its brackets.
    const int length = static_cast<int>(std::strlen(option.Usage)) - 2;
    std::printf("  %-*.*s %s\n", length > 22 ? length : 22, length, option.Usage + 1, option.Help);
  }
}

bool AsksForHelp(const char *argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

// help, --help or -h anywhere (help only as the first argument): the
// overview, or the help of the command named with it. -1 when none is asked.
int AnswerHelpRequest(int argc, char **argv) {
  bool asked = argc > 1 && std::strcmp(argv[1], "help") == 0;
  const char *name = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (AsksForHelp(argv[i])) {
      asked = true;
    } else if (name == nullptr && argv[i][0] != '-' &&
               !(i == 1 && std::strcmp(argv[i], "help") == 0)) {
      name = argv[i];
    }
  }
  if (!asked) return -1;
  if (name == nullptr) {
    PrintOverview(stdout);
  } else {
    const VqtoolCommand *command = FindCommand(name);
    if (command == nullptr) {
      ErrorMessage("ERROR: Unknown command: %s\n\n", name);
      PrintOverview(stderr);
      ExitProcess(-1);
    }
    PrintCommandHelp(command);
  }
  CheckStandardOutput();
  return 0;
}

// The error, then the command's usage line, then the end of the run.
[[noreturn]] void FailWithUsage(const VqtoolCommand *command) {
  char usage[UsageCapacity];
  CommandUsage(command, usage, sizeof usage);
  Fatal("Usage: vqtool %s %s\n", command->Name, usage);
}

// Refuses an option the command does not take, then a count of positional
// arguments outside its record.
void CheckArguments(const VqtoolCommand *command, const VqtoolArguments *arguments) {
  const int unwanted = arguments->OptionsGiven & ~command->Options;
  for (const OptionRecord &option : Options) {
    if (unwanted & option.Bit) {
      ErrorMessage("ERROR: Option %s does not apply to %s.\n", option.Name, command->Name);
      FailWithUsage(command);
    }
  }
  const int count = arguments->PositionalCount;
  if (count < command->Fewest || count > command->Most ||
      (count - command->Fewest) % command->Together != 0) {
    ErrorMessage("ERROR: Wrong number of arguments for %s.\n", command->Name);
    FailWithUsage(command);
  }
}

// Takes the argument when it spells an option; false for any other.
bool TakeOption(const char *argument, VqtoolArguments *arguments) {
  for (const OptionRecord &option : Options) {
    const size_t length = std::strlen(option.Spelling);
    const char *value = nullptr;
    if (option.Spelling[length - 1] == '=') {
      if (std::strncmp(argument, option.Spelling, length) == 0) value = argument + length;
    } else if (std::strcmp(argument, option.Spelling) == 0 ||
               (option.Other != nullptr && std::strcmp(argument, option.Other) == 0)) {
      value = argument;
    }
    if (value == nullptr) continue;
    option.Take(value, arguments);
    arguments->OptionsGiven |= option.Bit;
    return true;
  }
  return false;
}

// Takes the options out of the command line; the first other argument is
// the command, the rest are its positional arguments.
// All positional arguments are also gathered at argv + 2, over the ones
// already taken (the command stands at 1 at the earliest, so a positional
// argument is never moved to a later place).
void SplitArguments(int argc, char **argv, VqtoolArguments *arguments) {
  for (int i = 1; i < argc; ++i) {
    char *argument = argv[i];
    if (TakeOption(argument, arguments)) continue;
    if (argument[0] == '-' && argument[1] != '\0') Fatal("ERROR: Unknown option %s\n", argument);
    if (arguments->Command == nullptr) {
      arguments->Command = argument;
    } else {
      if (arguments->PositionalCount < MaxPositionals)
        arguments->Positional[arguments->PositionalCount] = argument;
      if (arguments->PositionalCount == 0) arguments->AllPositional = argv + 2;
      argv[2 + arguments->PositionalCount] = argument;
      ++arguments->PositionalCount;
    }
  }
}

}  // namespace

const VqtoolCommand *VqtoolCommandTable(int *count) {
  *count = CommandCount;
  return Commands;
}

void CommandUsage(const VqtoolCommand *command, char *text, size_t capacity) {
  size_t length = 0;
  text[0] = '\0';
  for (const OptionRecord &option : Options) {
    if ((command->Options & option.Bit) == 0) continue;
    const int written = std::snprintf(text + length, capacity - length, "%s ", option.Usage);
    if (written < 0 || static_cast<size_t>(written) >= capacity - length) return;
    length += static_cast<size_t>(written);
  }
  std::snprintf(text + length, capacity - length, "%s", command->Operands);
}

int32_t ParseWholeNumber(const char *text, const char *what, int32_t lowest, int32_t highest) {
  // Unsigned, so that from_chars takes digits only: no sign, no space.
  uint64_t value = 0;
  const char *end = text + std::strlen(text);
  const std::from_chars_result read = std::from_chars(text, end, value);
  if (read.ec != std::errc{} || read.ptr != end || value < static_cast<uint64_t>(lowest) ||
      value > static_cast<uint64_t>(highest))
    Fatal("ERROR: %s must be a whole number from %d to %d, not \"%s\".\n", what, lowest, highest,
          text);
  return static_cast<int32_t>(value);
}

int VqtoolMain(int argc, char **argv) {
  // Warnings of the readers go to standard error, so that standard output
  // carries only what the command prints.
  OpenInfoFlow(1);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vqtool %s\n", TARVEN_VERSION);
    CheckStandardOutput();
    return 0;
  }
  if (const int status = AnswerHelpRequest(argc, argv); status >= 0) return status;
  VqtoolArguments arguments;
  SplitArguments(argc, argv, &arguments);
  if (arguments.Command == nullptr) {
    // Without a command, as without any argument, the overview is the
    // answer, but the run did nothing.
    PrintOverview(stdout);
    CheckStandardOutput();
    return 255;
  }
  const VqtoolCommand *command = FindCommand(arguments.Command);
  if (command == nullptr) {
    // The overview follows the message, so this is no single Fatal call.
    ErrorMessage("ERROR: Unknown command: %s\n\n", arguments.Command);
    PrintOverview(stderr);
    ExitProcess(-1);
  }
  CheckArguments(command, &arguments);
  command->Run(&arguments);
  OpenInfoFlow(1);
  checkmemory();
  CheckStandardOutput();
  // A command that caught a stop signal ended early, as asked.
  const int stop = StopSignal();
  return stop != 0 ? 128 + stop : 0;
}
