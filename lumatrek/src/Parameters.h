#pragma once

// A parameter set: key=value texts in the order the host gave them. Read by the process
// creation; the remote web console uses none of them and warns about each.
#include "lumatrek.h"

#include <string>
#include <utility>
#include <vector>

struct lumatrek_Parameters {
  std::vector<std::pair<std::string, std::string>> entries;
};

namespace lumatrek::detail {

// The last value given for key, or nullptr.
const std::string *FindParameter(const lumatrek_Parameters &set, const std::string &key);

} // namespace lumatrek::detail
