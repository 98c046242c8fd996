#pragma once

// A cross build's tests run under a user-mode emulator (qemu-arm), named in the variable
// TEST_PROGRAM_EMULATOR that the test run sets. The emulator hands exec calls to the host's
// kernel, which runs only the host's programs: a program of this tree, built for the emulated
// machine, is started through the emulator, while the host's own programs (ip, sh, ffmpeg)
// start as they are.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The emulator's command words; empty when the test runs natively.
inline std::vector<std::string> EmulatorCommand() {
  const char *text = std::getenv("TEST_PROGRAM_EMULATOR");
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

inline bool RunsUnderEmulator() { return !EmulatorCommand().empty(); }

namespace detail {
// The machine field of an ELF file's header; 0 for anything else.
inline std::uint16_t ElfMachine(const std::string &path) {
  static constexpr unsigned char kMagic[] = {0x7f, 'E', 'L', 'F'};
  std::array<unsigned char, 20> header{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char *>(header.data()), header.size()) ||
      std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    return 0;
  }
  // Both machines of a cross build here are little-endian, as the field's bytes are.
  return static_cast<std::uint16_t>(header[18] | header[19] << 8);
}
} // namespace detail

// What exec is to run: the file and the argument vector.
struct ExecCommand {
  std::string file;
  std::vector<std::string> argv;
};

// The command that runs the program at path with argv (argv[0] included) on this host: as it
// is natively, through the emulator when the program is built for the machine this test runs
// on emulated. A path that names no directory is looked up in PATH: a host program.
inline ExecCommand ForThisHost(const std::string &path, std::vector<std::string> argv) {
  std::vector<std::string> emulator = EmulatorCommand();
  if (emulator.empty() || path.find('/') == std::string::npos ||
      detail::ElfMachine(path) != detail::ElfMachine("/proc/self/exe")) {
    return {path, std::move(argv)};
  }
  // The emulator opens the program by name in a process of its own, where /proc/self is the
  // emulator: the real file's name goes instead.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  ExecCommand command{emulator.front(), emulator};
  command.argv.push_back("-0");
  command.argv.push_back(argv.empty() ? path : argv.front());
  command.argv.push_back(error ? path : real.string());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command.argv.push_back(std::move(argv[i]));
  }
  return command;
}

// The argument vector's pointers for exec; valid as long as the command lives.
inline std::vector<char *> ExecArgv(ExecCommand &command) {
  std::vector<char *> pointers;
  for (std::string &arg : command.argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

} // namespace testsupport
