#pragma once
// The training sets shipped in data/, for tests that run on real images.
// Needs TARVEN_SOURCE_DIR, which every test program defines.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string> ShippedTrainingSets() {
  std::vector<std::string> sets;
  const std::filesystem::path data = std::filesystem::path(TARVEN_SOURCE_DIR) / "data";
  for (const auto &entry : std::filesystem::directory_iterator(data))
    if (entry.path().extension() == ".ts") sets.push_back(entry.path().string());
  std::sort(sets.begin(), sets.end());
  return sets;
}

inline std::string FileNameOf(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}
