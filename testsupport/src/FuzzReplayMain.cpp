// Replays fuzz inputs through a fuzz target's entry point, as an ordinary test of every build:
// each argument is a file or a folder of files (a committed corpus, crash inputs included).
// A crash or an abort of the target fails the test as it fails the fuzzer. An argument that
// holds no input fails too, so that a moved or emptied corpus cannot pass unnoticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files of an argument, in name order so that a failure names the same input each run.
std::vector<fs::path> Inputs(const fs::path &argument) {
  std::vector<fs::path> files;
  std::error_code error;
  if (fs::is_directory(argument, error)) {
    for (const auto &entry : fs::directory_iterator(argument, error)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
  } else if (fs::is_regular_file(argument, error)) {
    files.push_back(argument);
  }
  return files;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> files = Inputs(argv[i]);
    if (files.empty()) {
      std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
      return 1;
    }
    for (const fs::path &file : files) {
      // A buffer of exactly the input's size, as libFuzzer gives it, so that AddressSanitizer
      // catches a read past its end.
      std::error_code error;
      const std::uintmax_t size = fs::file_size(file, error);
      auto data = std::make_unique<std::uint8_t[]>(error ? 0 : size);
      std::ifstream in(file, std::ios::binary);
      if (error ||
          !in.read(reinterpret_cast<char *>(data.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", file.c_str());
      LLVMFuzzerTestOneInput(data.get(), size);
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  return 0;
}
