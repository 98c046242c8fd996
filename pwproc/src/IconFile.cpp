/*
 * Writes the bytes to a new file named from a mkstemp template and unlinks it on destruction. A
 * failed creation or short write unlinks any file and leaves the path empty.
 */
#include "pwproc/IconFile.h"

#include <common/UniqueFd.h>

#include <stdlib.h>
#include <unistd.h>

#include <utility>

namespace pwproc {

IconFile::IconFile(std::span<const std::uint8_t> bytes, std::string pathTemplate) {
  common::UniqueFd file(mkstemp(pathTemplate.data()));
  if (!file) {
    return;
  }
  const ssize_t written = write(file.Get(), bytes.data(), bytes.size());
  if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
    unlink(pathTemplate.c_str());
    return;
  }
  path_ = std::move(pathTemplate);
}

IconFile::~IconFile() {
  if (!path_.empty()) {
    unlink(path_.c_str());
  }
}

} // namespace pwproc
