#pragma once
// What every fuzz target shares: a private scratch folder, standard input at
// its end, and a guard that turns the fatal exits of a run into an ordinary
// outcome and releases whatever the run still held.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The entry point of every target, called by libFuzzer or by the replay
// driver with one input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

// Largest block one run may take; a larger request becomes the
// out-of-memory exit instead of a real allocation.
constexpr size_t BlockLimit = size_t{64} << 20;

// Once per process, on the first call: makes the scratch folder (on
// /dev/shm when it exists, removed at exit) and reopens standard input on
// /dev/null, so that no run waits for a key.
void Initialize();

// A file name inside the scratch folder.
std::string ScratchPath(const char *name);

// Replaces the file with exactly these bytes.
void WriteScratchFile(const std::string &path, const uint8_t *data, size_t size);

// The bytes of the file, or nothing when it cannot be read.
std::string FileContents(const std::string &path);

// Runs body under the exit trap with blocks limited to BlockLimit. Returns
// true when body returned and false when it ended in an exit. Either way
// every stream the run opened and every block it held is released after it.
// A run that returned must have released its blocks and streams itself, and
// an exit must leave no stream open that the file module does not know of;
// anything else is a finding.
bool Guarded(const std::function<void()> &body);

// Runs a program's main with the arguments, the first being its name, under
// Guarded. True when the run returned, and then its status must be 0.
bool RunMain(int (*main)(int argc, char **argv), std::vector<std::string> arguments);

// Reports a broken expectation and aborts, so that the fuzzer keeps the
// input.
[[noreturn]] void Fail(const char *what, const char *file, int line);

// Sends standard output and standard error to /dev/null (unless FUZZ_VERBOSE
// is set), keeps sanitizer reports on the former standard error, and returns
// a stream on it for the caller's own messages.
std::FILE *SilenceOutput();

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz::Fail(#condition, __FILE__, __LINE__))
