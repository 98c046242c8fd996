/*
 * Makes a uniquely named directory under the system temporary directory, hands out paths of files
 * inside it, and removes the whole tree when destroyed.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// A fresh directory, removed with its contents at the end.
class TempDir {
public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumatrek-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the buffer in place, so afterwards pattern holds
    // the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string File(const std::string &name) const { return (path_ / name).string(); }
  std::string Write(const std::string &name, const std::string &content) const {
    std::ofstream(File(name), std::ios::trunc) << content;
    return File(name);
  }
  const std::filesystem::path &Path() const { return path_; }
  std::string String() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

} // namespace testsupport
