// A fresh directory for one test, removed with everything in it when the object goes, so no test
// leaves files behind or meets another run's. It is made with mkdtemp (mode 0700, a unique name)
// under the system's temporary directory. Failing to make it throws: the test fails at its start
// instead of writing somewhere unintended.
// Header-only; no threading concerns (one owner).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tavren::testsupport {

class TempDir {
 public:
  // prefix names the folder ("<tmp>/<prefix>.XXXXXX") so a leftover shows which test made it.
  explicit TempDir(std::string_view prefix = "tavren-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;  // removal is best effort: a test that fails midway still ends
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder ("sub/file" for rel "sub/file"); nothing is created.
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace tavren::testsupport
