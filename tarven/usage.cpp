// The usage screen, generated from the parameter table so that every option
// shows its syntax, range and default; the listing of selected values; and
// the elapsed-time line. All of it goes to standard output.
#include "tarven.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "tarven_version.h"

namespace {

// Turns records of the parameter table into text for the user. PrintOptions walks the letters A to
// Z; for each, PrintSyntax writes the syntax column and the bare record, and PrintOptions then
// adds the records with value positions. Both hand a record to PrintRecordLine, which picks the
// tail by the record's type. Default, range and selected values go through FormatValue, so a value
// reads the same in the usage screen and in the listing of selected options. The table is only
// read here, so the listing shows whatever values are set when it is called.
constexpr const char *ProgramName = "TARVEN";
constexpr const char *VersionText = "version " TARVEN_VERSION;
constexpr const char *VersionDate = "26.11.97";
constexpr char OptionCharacter = '-';
constexpr int MaxListedPositions = 10;
// FormatValue takes its buffer as a reference to an array of exactly this size, so sizeof there
// gives the whole buffer; longer text is cut to 79 characters.
constexpr size_t ValueTextSize = 80;

// Tells a letter without records from one with only a bare record: CountValuePositions gives 0 for
// both.
bool HasRecords(char letter) {
  for (int i = FirstParameter; i <= LastParameter; ++i)
    if (Parameter[i].Key == letter) return true;
  return false;
}

int CountValuePositions(char letter) {
  int count = 0;
  for (int i = FirstParameter; i <= LastParameter; ++i)
    if (Parameter[i].Key == letter && Parameter[i].Number > 0) ++count;
  return count;
}

// The value v of record index as the user reads it. An enumeration value
// without a name shows as the empty text.
void FormatValue(int index, int v, char (&text)[ValueTextSize]) {
  const ParameterRecord &record = Parameter[index];
  const char *shown = "";
  switch (record.Type) {
    case ParameterYesNo:
      shown = v != 0 ? "YES" : "NO";
      break;
    case ParameterInteger:
      // -1 stands for an unset integer, in a limit or default as well as in a current value.
      if (v == -1) {
        shown = "NOT DEFINED";
      } else {
        std::snprintf(text, sizeof text, "%i", v);
        // The number is already in text; going on would overwrite it with the empty shown.
        return;
      }
      break;
    case ParameterEnumeration:
      // The bound 10 is the length of NameOfValue, and the null test keeps a missing name away
      // from %s.
      if (v >= 0 && v < 10 && record.NameOfValue[v] != nullptr) shown = record.NameOfValue[v];
      break;
    default:
      break;
  }
  std::snprintf(text, sizeof text, "%s", shown);
}

// The description of a record and the tail its type calls for.
void PrintRecordLine(int index) {
  std::printf("%s", Parameter[index].Document);
  switch (Parameter[index].Type) {
    case ParameterYesNo:
      PrintDefault(index);
      break;
    case ParameterInteger:
      PrintIntDefault(index);
      break;
    case ParameterEnumeration:
      PrintEnumList(index);
      break;
    default:
      break;
  }
}

}  // namespace

void PrintInfo() {
  std::printf("\n%s %s          %s\n", ProgramName, VersionText, VersionDate);
  std::printf("This program generates random codebooks from given training\n");
  std::printf("set file and calculates the average error for each codebook.\n");
  std::printf("This program can also be used for generating a single random ");
  std::printf("codebook file.\n\n");
  std::printf("Usage: %s [%coption] <TSfile> [outputfile]\n", ProgramName, OptionCharacter);
  std::printf("\n  Options:\n");
  PrintOptions();
  std::printf("\n%45s%s  %s\n", "", "TARVEN developers", "1997-2026");
}

void PrintOptions() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const int count = CountValuePositions(letter);
    PrintSyntax(letter, count);
    const bool hasBare = FindParameter(letter, 0) != 0;
    for (int k = 1; k <= MaxListedPositions; ++k) {
      const int index = FindParameter(letter, k);
      if (index == 0) continue;
      // With a bare record, the single position needs its own label n. Without one, PrintSyntax
      // has left the line open and the description continues it unlabelled. Several positions are
      // numbered n1, n2 and so on, matching the syntax column.
      if (count == 1 && hasBare)
        std::printf("                      n: ");
      else if (count > 1)
        std::printf("                      n%1i: ", k);
      PrintRecordLine(index);
    }
  }
}

void PrintSyntax(char letter, int count) {
  if (!HasRecords(letter)) return;
  switch (count) {
    case 0:
      std::printf("  %c%c               = ", OptionCharacter, letter);
      break;
    case 1:
      std::printf("  %c%cn              = ", OptionCharacter, letter);
      break;
    case 2:
      std::printf("  %c%cn1,n2          = ", OptionCharacter, letter);
      break;
    case 3:
      std::printf("  %c%cn1,n2,n3       = ", OptionCharacter, letter);
      break;
    default:
      std::printf("  %c%c[n1,n2,..n%i]   = ", OptionCharacter, letter, count);
      break;
  }
  // A bare record's tail ends the line. Without one, several positions need the line ended here,
  // while a single position is left to finish it in PrintOptions.
  if (const int bare = FindParameter(letter, 0); bare != 0)
    PrintRecordLine(bare);
  else if (count > 1)
    std::printf("\n");
}

void PrintDefault(int index) {
  char text[ValueTextSize];
  FormatValue(index, Parameter[index].Default, text);
  std::printf(" (default=%s)\n", text);
}

void PrintIntDefault(int index) {
  char low[ValueTextSize];
  char high[ValueTextSize];
  char standard[ValueTextSize];
  FormatValue(index, Parameter[index].Min, low);
  FormatValue(index, Parameter[index].Max, high);
  FormatValue(index, Parameter[index].Default, standard);
  std::printf(" (%s..%s, default=%s)\n", low, high, standard);
}

void PrintEnumList(int index) {
  const ParameterRecord &record = Parameter[index];
  // Ends the description's line, so that each value from Min to Max gets a line of its own.
  std::printf("\n");
  // A wide counter, so that a Max of 2147483647 still ends the loop.
  for (int64_t wide = record.Min; wide <= record.Max; ++wide) {
    const int v = static_cast<int>(wide);
    char text[ValueTextSize];
    FormatValue(index, v, text);
    std::printf("                            %1i = %s%s\n", v, text,
                v == record.Default ? " (default)" : "");
  }
}

// What --help says after the usage screen: how a run ends and the
// environment variables with their ranges.
static void PrintHelpNotes() {
  std::printf(
      "\n"
      "With N = 0 (the default) the loop runs until Escape is pressed or a stop\n"
      "signal (SIGINT, SIGTERM, SIGHUP) arrives; the codebook in hand still gets\n"
      "its line. Lines and codebook files are written whole or not at all.\n"
      "Environment:\n"
      "  TARVEN_SEED    = seed of the draws, 1..2147483647 (unset: clock, process id)\n"
      "  TARVEN_THREADS = threads, 1..1024 (unset: the CPUs the process may use)\n");
}

int AnswerInfoRequest(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Only an exact match counts, and the first one decides: later arguments are not looked at.
    if (argument != "--help" && argument != "--version") continue;
    if (argument == "--help") {
      PrintInfo();
      PrintHelpNotes();
    } else {
      std::printf("tarven %s\n", TARVEN_VERSION);
    }
    // Standard output may be buffered, so a failed write can first show at the flush; ferror also
    // catches one that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "ERROR: Couldn't write to standard output.\n");
      return 255;
    }
    return 0;
  }
  return -1;
}

void PrintSelectedOptions() {
  for (int i = FirstParameter; i <= LastParameter; ++i) {
    if (!Parameter[i].ShallWePrint) continue;
    char text[ValueTextSize];
    FormatValue(i, Parameter[i].Value, text);
    std::printf("%-25s = %s\n", Parameter[i].Document, text);
  }
}

// Minutes and seconds are printed digit by digit to keep their leading zeros: 3725 seconds give 1
// hour, 2 minutes and 5 seconds, shown as 1:02:05.
void PrintElapsedTime(long seconds) {
  const long hours = seconds / 3600;
  const long minutes = seconds % 3600 / 60;
  const long rest = seconds % 60;
  std::printf("Time elapsed %ld:%ld%ld:%ld%ld\n", hours, minutes / 10, minutes % 10, rest / 10,
              rest % 10);
}

void OutputTime(std::time_t start) {
  // Whole seconds: the fraction is dropped.
  PrintElapsedTime(static_cast<long>(std::difftime(std::time(nullptr), start)));
}
