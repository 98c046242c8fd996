#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// An environment of the test's own, so cases never touch the process environment.
struct FakeEnvironment {
  std::map<std::string, std::string> variables;

  // A lookup in the form the programs' settings stages take: null when absent.
  std::function<const char *(const char *name)> Lookup() const {
    return [this](const char *name) -> const char * {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    };
  }
};

// argv as getopt_long wants it: mutable, with the program name first and a null at the end.
class Arguments {
public:
  Arguments(const char *program, const std::vector<std::string> &args) : words_{program} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string &word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

} // namespace testsupport
