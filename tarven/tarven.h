#pragma once
// Internal to the tool and not installed.
// TARVEN: the parameter table and command line, the usage screen, the
// parameter-values record, random codebooks on the engine's generators and
// the program flow. Settings live in the parameter table; errors end the
// process with status 255 (ExitProcess(-1), or ExitDirect(-1) for the
// command line).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "cb.h"
#include "file.h"
#include "study.h"

// ---- Parameter table ----
struct ParameterRecord {
  const char *Document;
  char Key;
  int32_t Number;
  int32_t Type;  // ParameterYesNo, ParameterInteger or ParameterEnumeration
  int32_t Value;
  int32_t Min;
  int32_t Max;
  int32_t Default;
  int32_t SaveToFile;
  const char *NameOfValue[10];
  int32_t ShallWePrint;
};

constexpr int32_t ParameterYesNo = 0;
constexpr int32_t ParameterInteger = 1;
constexpr int32_t ParameterEnumeration = 2;

// Indices of this program's parameters; 0 and 8 are the blank records.
constexpr int ParamOverwrite = 1;
constexpr int ParamCreateCodebook = 2;
constexpr int ParamWholeSpace = 3;
constexpr int ParamSize = 4;
constexpr int ParamQuiet = 5;
constexpr int ParamCount = 6;
constexpr int ParamDuplicates = 7;
constexpr int FirstParameter = 1;
constexpr int LastParameter = 7;
constexpr int ParameterRecords = 9;

// The table itself, records 0 to ParameterRecords - 1.
extern ParameterRecord Parameter[ParameterRecords];

// The fields of record index of the table; SetValue_ sets its Value without
// a range check.
const char *Document_(int index);
char Key_(int index);
int Number_(int index);
int Type_(int index);
int Value_(int index);
int Max_(int index);
int Min_(int index);
int Default_(int index);
int SaveToFile_(int index);
int ShallWePrint_(int index);
void SetValue_(int index, int value);
const char *NameOfValue_(int index, int k);

// The first record of the table with this letter and value position
// (0 for the bare letter), or 0 when there is none.
int FindParameter(char letter, int number);

// What a name is, for the check that no output overwrites another name:
// inputs may equal each other, an output must differ from every compared
// name, and unchecked names are never compared.
constexpr int32_t NameKindOutput = 0;
constexpr int32_t NameKindInput = 1;
constexpr int32_t NameKindUnchecked = 3;

// One expected file name on the command line.
struct FileNameSlot {
  char *FileName;                // caller's buffer of FileNameSize bytes
  const char *DefaultExtension;  // "" for none
  int32_t OptionalLevel;         // 0 mandatory, k: filled with k or more optional names
  int32_t NameKind;              // NameKindInput, NameKindUnchecked, else an output
  size_t FileNameSize = FileNameCapacity;
};

// The program's own name slots: the training set (mandatory, extension .ts),
// then the optional output file (used as given), over the caller's buffers
// of the given sizes in bytes, which the slots point into.
constexpr int ProgramNameSlotCount = 2;
void ProgramNameSlots(char *trainingSetName, size_t trainingSetSize, char *outputName,
                      size_t outputSize, FileNameSlot (&slots)[ProgramNameSlotCount]);

// Every parameter's Value becomes its Default.
void SetDefaultValuesForParameters();
// Only S and N are marked for PrintSelectedOptions.
void InitializePrintingConditions();
// Applies one "-..." argument; ends the process (status -1) on an error.
void ParseOption(const char *argument);
// Applies every option; returns the number of other (name) arguments.
int ParseOptions(int argc, char **argv);
// Fills the caller's slotCount slots from the nameCount name arguments, the
// mandatory ones first, and checks that no output equals another name. Ends
// the process (status -1) with the error, or the usage screen, on standard
// output when the names do not fit the slots.
void ParseNames(int argc, char **argv, int slotCount, int nameCount, FileNameSlot *slots);
// Defaults, then every option, then the names; returns the number of names.
// Ends the process as ParseOption and ParseNames do.
int ParseParameters(int argc, char **argv, int slotCount, FileNameSlot *slots);

// ---- Usage screen and listings (standard output) ----
// The whole usage screen: title, usage line and every option.
void PrintInfo();
// One entry per option letter, A to Z, from the table.
void PrintOptions();
// The syntax column of option letter with count value positions, then the
// description of its bare record; nothing when no record has the letter.
void PrintSyntax(char letter, int count);
// The tails of the description of record index: " (default=...)", the
// range and default of an integer, the named values of an enumeration.
void PrintDefault(int index);
void PrintIntDefault(int index);
void PrintEnumList(int index);
// "Description = value" for every record marked ShallWePrint.
void PrintSelectedOptions();
// The first argument that is exactly --help (the usage screen) or --version
// (the line "tarven <version>") is answered on standard output: returns 0,
// or 255 when standard output cannot be written. -1 when there is none.
int AnswerInfoRequest(int argc, char **argv);
// The elapsed-time line for the whole seconds since start.
void OutputTime(std::time_t start);
// The same line for a given number of seconds: h:mm:ss, hours not padded.
void PrintElapsedTime(long seconds);

// ---- Parameter-values record ----
// The Value of every record whose SaveToFile is set, in table order, as a
// 2-byte big-endian integer; file stays the caller's. A short read, or a
// value beyond 16 bits, ends the process as the file module does.
void WriteOptions(std::FILE *file);
void ReadOptions(std::FILE *file);

// ---- Random codebooks ----
// Fill entries 0 to S-1 of codebook (S and D from the parameter table):
// training vectors drawn by frequency, or every element drawn from
// 0..MaxValue; the engine's FillFromTrainingSet and FillFromWholeSpace
// (study.h, which also has GetRandomVector and FreqToIndex). End the
// process as CountRefusedDraw does.
void GenerateRandomCodebook(Codebook *codebook, const Codebook *trainingSet);
void GenerateFullyRandomCodebook(Codebook *codebook);
// CheckDrawable for the S, D and W of the parameter table.
void CheckCodebookCanBeDrawn(const Codebook *trainingSet);

// ---- Progress of the loop ----
// The display of a loop whose lines go to a file (loopprogress.cpp): shown on
// standard error when lines is not standard output (nor a terminal), standard
// error is a terminal, the process is in its foreground and the quiet level
// is 2 or more; never written otherwise.
struct LoopProgress {
  bool Shown = false;
  int Limit = 0;             // N; 0 runs until Escape
  long long Done = 0;        // codebooks counted so far
  double Best = 0;           // smallest error so far
  double Sum = 0;            // of every error so far
  long long NextRedraw = 0;  // monotonic nanoseconds
};
// Starts the display (when it is to be shown) for a loop of limit codebooks
// whose lines go to lines; quiet is the quiet level.
void OpenLoopProgress(LoopProgress *progress, std::FILE *lines, int limit, int quiet);
// Counts one codebook's error; redraws at most four times a second.
void UpdateLoopProgress(LoopProgress *progress, double error);
// Takes the display away (idempotent); before the time line.
void CloseLoopProgress(LoopProgress *progress);

// ---- Program flow ----
// The whole run of the command line argv: returns 0, 128 + the signal that
// stopped the loop, or (--help, --version) 255 when standard output cannot
// be written. Every other error ends the process with status 255.
int TarvenMain(int argc, char **argv);
