#pragma once
// In-process capture of a call that may end the process: standard output and
// standard error are redirected to files while it runs, and a trapped exit
// becomes a status.

#include <functional>
#include <string>
#include <vector>

struct RunResult {
  bool exited = false;  // the call ended the process (trapped)
  int status = 0;       // exit status as the OS reports it; 0 when it returned
  int kind = -1;        // the FailureKind of the exit; -1 when it returned
  std::string out;
  std::string err;
};

// Runs body with both streams captured. Memory still held after a trapped exit
// stays live in the test heap; ResetMemory releases it.
RunResult RunCaptured(const std::function<void()> &body);

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string Path(const std::string &name) const;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The names in the folder, sorted: a temporary left behind shows here.
std::vector<std::string> FolderNames(const TempDir &dir);

void WriteFileBytes(const std::string &path, const std::string &bytes);
std::string ReadFileBytes(const std::string &path);
