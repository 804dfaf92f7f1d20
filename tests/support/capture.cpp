// In-process capture of the output and trapped exit of a call, and temporary folders.
#include "capture.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "exit_trap.h"

namespace {

// Points a standard stream's descriptor at a temporary file until Finish.
class Redirect {
 public:
  Redirect(std::FILE *stream, int fd) : stream_(stream), fd_(fd) {
    // Text buffered before the capture goes out to the real destination here; left in the buffer,
    // it would later land in the temporary file.
    std::fflush(stream_);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  std::string Finish() {
    // Must come before the descriptor is switched back, or output still buffered would miss the
    // capture and reach the restored stream.
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::clearerr(stream_);
    // The redirected descriptor is a duplicate of this file's own and shares its offset, which the
    // captured writes moved to their end; reading starts from the beginning only after this.
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text.append(chunk, got);
    std::fclose(file_);
    return text;
  }

 private:
  std::FILE *stream_;
  int fd_;
  std::FILE *file_ = nullptr;
  int saved_ = -1;
};

}  // namespace

RunResult RunCaptured(const std::function<void()> &body) {
  RunResult result;
  Redirect out(stdout, STDOUT_FILENO);
  Redirect err(stderr, STDERR_FILENO);
  try {
    body();
  } catch (const ExitTrapped &trapped) {
    result.exited = true;
    result.status = trapped.status;
    result.kind = trapped.kind;
  }
  result.err = err.Finish();
  result.out = out.Finish();
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarven-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so path_ is taken from pattern only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(const std::string &name) const { return path_ + "/" + name; }

std::vector<std::string> FolderNames(const TempDir &dir) {
  std::vector<std::string> names;
  DIR *folder = opendir(dir.path().c_str());
  // A folder that can't be opened gives the same empty list as an empty one.
  if (folder == nullptr) return names;
  while (dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // A missing file and an empty one both yield an empty string.
  text << file.rdbuf();
  return text.str();
}
