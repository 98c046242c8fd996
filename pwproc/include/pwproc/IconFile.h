#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pwproc {

// The node's icon as a temporary file that desktop tools can open by name. Created from a
// mkstemp template and written with one call; removed when the object goes (at the end of
// main, also after a failed connection). A file that cannot be written completely is
// removed at once, so nothing half-written is left or named.
class IconFile {
public:
  static constexpr const char *kTemplate = "/tmp/pngXXXXXX";

  // Never fails visibly: without a complete file, Path() is empty.
  IconFile(std::span<const std::uint8_t> bytes, std::string pathTemplate = kTemplate);
  ~IconFile();
  IconFile(const IconFile &) = delete;
  IconFile &operator=(const IconFile &) = delete;

  // The written file, empty when there is none.
  const std::string &Path() const noexcept { return path_; }

private:
  std::string path_;
};

} // namespace pwproc
