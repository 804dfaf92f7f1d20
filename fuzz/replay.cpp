// Runs a fuzz target over every file of the folders it is given, one input
// at a time, the way the fuzzer would: the corpus and the saved reproducers
// of past findings become an ordinary test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The regular files of folder, sorted by name; a missing folder has none.
std::vector<std::string> FilesOf(const std::string &folder) {
  std::vector<std::string> files;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (dirent *entry = readdir(dir)) {
    std::string path = folder + "/" + entry->d_name;
    struct stat status {};
    if (entry->d_name[0] != '.' && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      files.push_back(path);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> more = FilesOf(argv[i]);
    files.insert(files.end(), more.begin(), more.end());
  }
  std::FILE *report = fuzz::SilenceOutput();
  if (files.empty()) {
    std::fprintf(report, "no inputs to replay\n");
    return 1;
  }
  for (const std::string &path : files) {
    // Named first, so that a crash is known by its input.
    std::fprintf(report, "%s\n", path.c_str());
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::fprintf(report, "%zu inputs replayed\n", files.size());
  return 0;
}
