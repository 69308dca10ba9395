// A folder of its own for one test or benchmark, removed with everything in
// it when the object goes. Header-only, so any test binary can use it.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor::testutil {

class TempDir {
 public:
  // The folder is made under the system's temporary folder as
  // "<prefix>-XXXXXX"; a failure ends the process, since no test can run
  // without it.
  explicit TempDir(std::string_view prefix = "qor-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  // Names in the folder (or in sub inside it), "." and ".." left out, in
  // the order the folder lists them.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> out;
    DIR* d = ::opendir((sub.empty() ? path_ : Join(sub)).c_str());
    if (d == nullptr) return out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace qor::testutil
