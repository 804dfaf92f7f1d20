// The parameter table, its accessors and the command line: options are
// applied and range-checked first, then the name arguments fill the caller's
// slots. Every command-line error is printed on standard output and ends the
// process at once with status -1.
#include "tarven.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "file.h"
#include "interfc.h"

// Records 0 and 8 are blank and never match; Value and ShallWePrint are set
// at run time.
ParameterRecord Parameter[ParameterRecords] = {
    {" ", ' ', 0, 0, 0, 0, 0, 0, 0, {}, 0},
    {"Overwrite", 'O', 0, ParameterYesNo, 0, 0, 1, 0, 0, {"NO", "YES"}, 0},
    {"Create codebook file", 'C', 0, ParameterYesNo, 0, 0, 1, 0, 0, {}, 0},
    {"Use whole vector space", 'W', 0, ParameterYesNo, 0, 0, 1, 0, 0, {}, 0},
    {"Size of the codebook", 'S', 1, ParameterInteger, 0, 1, 30000, 256, 1, {}, 0},
    {"Quiet level", 'Q', 1, ParameterInteger, 0, 0, 99, 2, 0, {}, 0},
    {"Count of codebooks to be generated", 'N', 1, ParameterInteger, 0, 0, 1000000, 0, 1, {}, 0},
    {"Allow duplicate codevectors", 'D', 0, ParameterYesNo, 0, 0, 1, 0, 0, {}, 0},
    {" ", ' ', 0, 0, 0, 0, 0, 0, 0, {}, 0},
};

const char *Document_(int index) { return Parameter[index].Document; }
char Key_(int index) { return Parameter[index].Key; }
int Number_(int index) { return Parameter[index].Number; }
int Type_(int index) { return Parameter[index].Type; }
int Value_(int index) { return Parameter[index].Value; }
int Max_(int index) { return Parameter[index].Max; }
int Min_(int index) { return Parameter[index].Min; }
int Default_(int index) { return Parameter[index].Default; }
int SaveToFile_(int index) { return Parameter[index].SaveToFile; }
int ShallWePrint_(int index) { return Parameter[index].ShallWePrint; }
void SetValue_(int index, int value) { Parameter[index].Value = value; }
const char *NameOfValue_(int index, int k) { return Parameter[index].NameOfValue[k]; }

int FindParameter(char letter, int number) {
  for (int i = FirstParameter; i <= LastParameter; ++i)
    if (Parameter[i].Key == letter && Parameter[i].Number == number) return i;
  return 0;
}

void ProgramNameSlots(char *trainingSetName, size_t trainingSetSize, char *outputName,
                      size_t outputSize, FileNameSlot (&slots)[ProgramNameSlotCount]) {
  slots[0] = {trainingSetName, "ts", 0, NameKindInput, trainingSetSize};
  slots[1] = {outputName, "", 1, NameKindOutput, outputSize};
}

namespace {

constexpr int MaxValuePositions = 19;

// Command-line errors bypass the message functions: the text is already on
// standard output, so flush it before leaving.
[[noreturn]] void EndCommandLine() {
  std::fflush(stdout);
  ExitDirect(-1);
}

// A yes/no record takes YES whatever the value; the others take the value,
// which must lie in [Min, Max].
void SetFromCommandLine(int index, int position, int value) {
  ParameterRecord &record = Parameter[index];
  if (record.Type == ParameterYesNo) {
    record.Value = 1;
    return;
  }
  if (value < record.Min || value > record.Max) {
    std::printf("ERROR: Parameter %c(%i) = %i is out of range [%i,%i].\n", record.Key, position,
                value, record.Min, record.Max);
    EndCommandLine();
  }
  record.Value = value;
}

// Fills values[1..] from the value text and returns the number of positions
// opened. An empty position is -1; a number runs to its first non-digit and
// saturates at 2147483647; after a number, scanning resumes behind the next
// comma. Anything else is skipped.
int ScanValuePositions(const char *text, int32_t *values) {
  int opened = 0;
  const char *p = text;
  while (*p != '\0' && opened < MaxValuePositions) {
    if (*p == ',') {
      values[++opened] = -1;
      ++p;
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
      int64_t number = 0;
      for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        number = number * 10 + (*p - '0');
        if (number > INT32_MAX) number = INT32_MAX;
      }
      values[++opened] = static_cast<int32_t>(number);
      p = std::strchr(p, ',');
      if (p == nullptr) break;
      ++p;
    } else {
      ++p;
    }
  }
  return opened;
}

// An input that exists as given and is a stream rather than a file with a
// name of its own: a pipe (as a shell's <(...) gives), a character device,
// or anything under /dev/ or /proc/ (/dev/stdin, /proc/self/fd/0). It is
// read as given, without the default extension.
bool IsStreamInput(const char *name) {
  struct stat status {};
  if (stat(name, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) ||
         std::strncmp(name, "/dev/", 5) == 0 || std::strncmp(name, "/proc/", 6) == 0;
}

// A name that is a folder as given, whose extended form (extended) names
// nothing.
bool IsMissingFolderName(const char *name, const char *extended) {
  struct stat status {};
  if (std::strcmp(name, extended) == 0 || stat(name, &status) != 0 || !S_ISDIR(status.st_mode))
    return false;
  return stat(extended, &status) != 0;
}

// Copies a name argument into its slot, with the slot's default extension;
// a name that does not fit the slot's buffer ends the run.
void FillSlot(FileNameSlot *slot, const char *name) {
  const size_t length = std::strlen(name);
  bool fits = length < slot->FileNameSize;
  if (fits) {
    std::memcpy(slot->FileName, name, length + 1);
    const bool asGiven = slot->NameKind == NameKindInput && IsStreamInput(name);
    if (slot->DefaultExtension[0] != '\0' && !asGiven &&
        CheckFileName(slot->FileName, slot->DefaultExtension, slot->FileNameSize) != 0)
      fits = false;
    // A folder named without the extension, where no file of the extended
    // name is there, is reported as the folder it is.
    if (fits && slot->NameKind == NameKindInput && IsMissingFolderName(name, slot->FileName))
      std::memcpy(slot->FileName, name, length + 1);
  }
  if (!fits) {
    std::printf("ERROR: File name too long: %s\n", name);
    EndCommandLine();
  }
}

void ClearSlot(FileNameSlot *slot) {
  if (slot->FileNameSize > 0) slot->FileName[0] = '\0';
}

}  // namespace

void SetDefaultValuesForParameters() {
  for (int i = FirstParameter; i <= LastParameter; ++i) Parameter[i].Value = Parameter[i].Default;
}

void InitializePrintingConditions() {
  for (int i = FirstParameter; i <= LastParameter; ++i) Parameter[i].ShallWePrint = 0;
  Parameter[ParamSize].ShallWePrint = 1;
  Parameter[ParamCount].ShallWePrint = 1;
}

void ParseOption(const char *argument) {
  // A lone "-" has no letter; it matches nothing and there is no value text.
  if (argument[1] == '\0') {
    std::printf("ERROR: Unknown option - found.\n");
    EndCommandLine();
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
  int32_t values[MaxValuePositions + 1];
  const int opened = ScanValuePositions(argument + 2, values);

  bool matched = false;
  if (const int bare = FindParameter(letter, 0); bare != 0) {
    SetFromCommandLine(bare, 0, 1);
    matched = true;
  }
  for (int k = 1; k <= opened; ++k) {
    if (const int index = FindParameter(letter, k); index != 0) {
      SetFromCommandLine(index, k, values[k]);
      matched = true;
    }
  }
  if (!matched) {
    std::printf("ERROR: Unknown option %c%c found.\n", '-', letter);
    EndCommandLine();
  }
}

int ParseOptions(int argc, char **argv) {
  int names = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-')
      ParseOption(argv[i]);
    else
      ++names;
  }
  return names;
}

void ParseNames(int argc, char **argv, int slotCount, int nameCount, FileNameSlot *slots) {
  if (nameCount > slotCount) {
    std::printf("ERROR: Too many parameters\n\n");
    PrintInfo();
    EndCommandLine();
  }
  int mandatory = 0;
  for (int j = 0; j < slotCount; ++j)
    if (slots[j].OptionalLevel == 0) ++mandatory;
  if (nameCount < mandatory) {
    if (nameCount > 0) std::printf("ERROR: Too few parameters\n\n");
    PrintInfo();
    EndCommandLine();
  }

  const int optionalGiven = nameCount - mandatory;
  int slot = 0;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    while (slot < slotCount && slots[slot].OptionalLevel > optionalGiven) ClearSlot(&slots[slot++]);
    // Levels that leave more names than fitting slots: the extra names have
    // nowhere to go.
    if (slot == slotCount) break;
    FillSlot(&slots[slot++], argv[i]);
  }
  for (; slot < slotCount; ++slot) ClearSlot(&slots[slot]);

  InitializePrintingConditions();

  for (int j = 0; j < slotCount; ++j) {
    for (int k = 0; k < j; ++k) {
      if (slots[j].NameKind == NameKindInput && slots[k].NameKind == NameKindInput) continue;
      if (slots[j].NameKind == NameKindUnchecked || slots[k].NameKind == NameKindUnchecked)
        continue;
      if (EqualFileNames(slots[j].FileName, slots[k].FileName)) {
        std::printf("ERROR: Input and output filenames should be ");
        std::printf("different.\n");
        EndCommandLine();
      }
    }
  }
}

int ParseParameters(int argc, char **argv, int slotCount, FileNameSlot *slots) {
  SetDefaultValuesForParameters();
  const int names = ParseOptions(argc, argv);
  ParseNames(argc, argv, slotCount, names, slots);
  return names;
}
