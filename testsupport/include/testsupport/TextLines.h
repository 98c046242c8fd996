#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The lines of a text, without their line ends.
inline std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The lines of a file (none when it cannot be read).
inline std::vector<std::string> FileLines(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return SplitLines(text.str());
}

// The lines of a golden file with each placeholder replaced by its text wherever it stands.
inline std::vector<std::string>
GoldenLines(const std::string &path, const std::map<std::string, std::string> &placeholders) {
  std::vector<std::string> lines = FileLines(path);
  for (std::string &line : lines) {
    for (const auto &[placeholder, text] : placeholders) {
      for (std::size_t at = line.find(placeholder); at != std::string::npos;
           at = line.find(placeholder, at + text.size())) {
        line.replace(at, placeholder.size(), text);
      }
    }
  }
  return lines;
}

} // namespace testsupport
