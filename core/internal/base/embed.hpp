// Files carried inside the program, generated at build time by qor_embed().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::embed {

struct File {
  std::string path;       // relative to the embedded folder, "/" separators
  std::string_view data;  // lives as long as the program
};

// Finds a file by its relative path; null when absent.
inline const File* Find(const std::vector<File>& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace qor::embed
