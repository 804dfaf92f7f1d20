// The input is a CSV file whose first byte picks the options: bit 0
// --freq, bit 1 --header, bit 2 --no-header (both together are refused),
// bit 3 --codebook. Every file accepted gives a training set (or codebook)
// that reads back; a codebook keeps one vector for every data line.
#include "harness.h"
#include "vqtool_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Initialize();
  if (size == 0) return 0;
  static const std::string input = fuzz::ScratchPath("input.csv");
  static const std::string output = fuzz::ScratchPath("output.ts");
  fuzz::WriteScratchFile(input, data + 1, size - 1);
  const int options = data[0];
  std::vector<std::string> arguments = {"-O", "from-csv", input, output};
  if (options & 1) arguments.push_back("--freq");
  if (options & 2) arguments.push_back("--header");
  if (options & 4) arguments.push_back("--no-header");
  const bool codebook = (options & 8) != 0;
  if (codebook) arguments.push_back("--codebook");
  if (fuzz::RunVqtool(arguments))
    fuzz::CheckWrittenSet(output, codebook ? CodebookFile : TrainingSetFile, -1, false);
  return 0;
}
