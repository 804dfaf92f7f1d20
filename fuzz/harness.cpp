// The fuzz targets' shared harness: scratch folders, standard input and the exit guard.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exit_trap.h"
#include "file.h"
#include "memctrl.h"
#include "test_heap.h"

// Sanitizer runtimes provide these when present; without one they stay null.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));
extern "C" void __sanitizer_report_error_summary(const char *text) __attribute__((weak));

namespace fuzz {
namespace {

// Empty until Initialize has made the folder. That emptiness lets Initialize run its body once and
// tells RemoveScratch there is nothing to delete.
std::string scratch;
std::FILE *report = nullptr;  // where Fail writes; null: standard error

// Initialize appends the process id and a dash, the form RemoveAbandonedScratch parses, so the two
// must change together.
constexpr const char *ScratchPrefix = "tarven-fuzz-";

// Deletes one level only: entries are unlinked without descending, so a folder that holds a
// subfolder fails the final rmdir and stays.
void RemoveFolder(const std::string &folder) {
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string path = folder + "/" + entry->d_name;
      (void)unlink(path.c_str());
    }
    closedir(dir);
  }
  (void)rmdir(folder.c_str());
}

void RemoveScratch() {
  if (!scratch.empty()) RemoveFolder(scratch);
}

// A process that crashed or was stopped for a hang never removed its
// folder; the folder names its process, so one that is gone is removed now.
void RemoveAbandonedScratch(const std::string &base) {
  DIR *dir = opendir(base.c_str());
  if (dir == nullptr) return;
  const size_t prefix = std::strlen(ScratchPrefix);
  while (dirent *entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, ScratchPrefix, prefix) != 0) continue;
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name + prefix, &end, 10);
    // "tarven-fuzz-4120-ab12Cd" gives 4120 with end on the dash; "tarven-fuzz-x" has no digits and
    // is skipped. Zero and negative numbers must not reach kill, which would take them for process
    // groups.
    if (end == entry->d_name + prefix || *end != '-' || pid <= 0) continue;
    // Signal 0 delivers nothing and only tests for the process. Any error but ESRCH, such as EPERM
    // for another user's live process, keeps the folder.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      RemoveFolder(base + "/" + entry->d_name);
  }
  closedir(dir);
}

// Open descriptors of the process, to tell whether a run left one behind.
int OpenDescriptors() {
  // The descriptor opened here is counted too, so a result only means something against another
  // call's. Without /proc both calls give -1 and compare equal.
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

}  // namespace

void Initialize() {
  if (!scratch.empty()) return;
  struct stat status {};
  std::string base =
      stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "/tmp";
  RemoveAbandonedScratch(base);
  std::string pattern =
      base + "/" + ScratchPrefix + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a scratch folder under %s: %s\n", base.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  scratch = pattern;
  std::atexit(RemoveScratch);
  int input = open("/dev/null", O_RDONLY);
  if (input >= 0) {
    dup2(input, STDIN_FILENO);
    close(input);
  }
}

std::string ScratchPath(const char *name) { return scratch + "/" + name; }

void WriteScratchFile(const std::string &path, const uint8_t *data, size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("scratch file cannot be created", __FILE__, __LINE__);
  // Empty input skips fwrite and leaves an empty file, so data may be null then.
  if (size > 0 && std::fwrite(data, 1, size, file) != size)
    Fail("scratch file cannot be written", __FILE__, __LINE__);
  // Buffered bytes may reach the disk only at this point, so a full disk can first show here.
  if (std::fclose(file) != 0) Fail("scratch file cannot be closed", __FILE__, __LINE__);
}

std::string FileContents(const std::string &path) {
  std::string text;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

bool Guarded(const std::function<void()> &body) {
  ResetMemory();
  testheap::LimitBlockSize(BlockLimit);
  // Taken before body runs, as the baseline for both checks below.
  const int descriptors = OpenDescriptors();
  bool returned = true;
  try {
    body();
  } catch (const ExitTrapped &) {
    returned = false;
  }
  std::fflush(stdout);
  if (returned) {
    // A complete run releases all it took.
    FUZZ_CHECK(_nallocated == _ndeallocated);
    FUZZ_CHECK(testheap::LiveBlocks() == 0);
    FUZZ_CHECK(OpenDescriptors() == descriptors);
  } else {
    // The exception skipped the body's own cleanup, so its streams are closed before counting.
    // Blocks are not checked on this path; the last ResetMemory drops them.
    CloseOpenedFiles();
    FUZZ_CHECK(OpenDescriptors() == descriptors);
  }
  ResetMemory();
  return returned;
}

void Fail(const char *what, const char *file, int line) {
  char text[512];
  std::snprintf(text, sizeof text, "fuzz check failed: %s (%s:%d)", what, file, line);
  // Under libFuzzer standard error may be discarded; the sanitizer report
  // stream is kept.
  if (__sanitizer_report_error_summary != nullptr) __sanitizer_report_error_summary(text);
  std::FILE *stream = report != nullptr ? report : stderr;
  std::fprintf(stream, "%s\n", text);
  std::fflush(stream);
  std::abort();
}

std::FILE *SilenceOutput() {
  if (std::getenv("FUZZ_VERBOSE") != nullptr) return stderr;
  // Must come before the dup2 calls, which replace the only descriptor for the old standard error.
  int saved = dup(STDERR_FILENO);
  int sink = open("/dev/null", O_WRONLY);
  if (saved < 0 || sink < 0) return stderr;
  // Text already buffered still goes to the old output.
  std::fflush(stdout);
  dup2(sink, STDOUT_FILENO);
  dup2(sink, STDERR_FILENO);
  close(sink);
  if (__sanitizer_set_report_fd != nullptr)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved)));
  std::FILE *stream = fdopen(saved, "w");
  if (stream == nullptr) return stderr;
  // Unbuffered, so that messages are not lost when the process aborts.
  setvbuf(stream, nullptr, _IONBF, 0);
  report = stream;
  return stream;
}

// Taking arguments by value gives main writable strings that outlive the call. Two arguments make
// argc 2 and three pointers, the last null.
bool RunMain(int (*main)(int argc, char **argv), std::vector<std::string> arguments) {
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int status = -1;
  const bool returned =
      Guarded([&] { status = main(static_cast<int>(arguments.size()), argv.data()); });
  // After a trapped exit status is still -1 and is not looked at.
  if (returned) FUZZ_CHECK(status == 0);
  return returned;
}

}  // namespace fuzz
