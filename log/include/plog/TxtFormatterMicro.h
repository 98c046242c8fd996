#pragma once

#include "plog/Record.h"

#include <string>

namespace plog {

// As TxtFormatterMilli, with the remaining microseconds after the milliseconds:
// "07:04:09.042_517".
class TxtFormatterMicro {
public:
  static std::string format(const Record &record);
};

} // namespace plog
