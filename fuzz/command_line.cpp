// The input is a command line: arguments separated by NUL or LF bytes, after
// the program name, at most MaxArguments of them. Parsing either ends the
// process with a command-line error or leaves every parameter in its range
// and names that the run can use.
#include <cctype>
#include <string>
#include <vector>

#include "file.h"
#include "harness.h"
#include "tarven.h"

namespace {

constexpr size_t MaxArguments = 64;

std::vector<std::string> SplitArguments(const uint8_t *data, size_t size) {
  std::vector<std::string> arguments{"tarven"};
  std::string current;
  for (size_t i = 0; i < size && arguments.size() <= MaxArguments; ++i) {
    if (data[i] == '\0' || data[i] == '\n') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (arguments.size() <= MaxArguments && !current.empty()) arguments.push_back(current);
  return arguments;
}

bool EqualIgnoringCase(const char *a, const char *b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  std::vector<std::string> arguments = SplitArguments(data, size);
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());

  char trainingSetName[FileNameCapacity];
  char outputName[FileNameCapacity];
  FileNameSlot slots[ProgramNameSlotCount];
  ProgramNameSlots(trainingSetName, sizeof trainingSetName, outputName, sizeof outputName, slots);
  int names = -1;
  const bool parsed = fuzz::Guarded(
      [&] { names = ParseParameters(argc, argv.data(), ProgramNameSlotCount, slots); });
  if (!parsed) return 0;

  FUZZ_CHECK(names == 1 || names == 2);
  for (int i = FirstParameter; i <= LastParameter; ++i)
    FUZZ_CHECK(Value_(i) >= Min_(i) && Value_(i) <= Max_(i));
  // A training-set name always ends up with an extension, so it is never
  // empty; without a second name there is no output name.
  FUZZ_CHECK(trainingSetName[0] != '\0');
  if (names == 1) FUZZ_CHECK(outputName[0] == '\0');
  if (outputName[0] != '\0') FUZZ_CHECK(!EqualIgnoringCase(trainingSetName, outputName));
  return 0;
}
