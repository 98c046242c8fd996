#pragma once

#include "plog/Record.h"

#include <string>

namespace plog {

// "2026-03-05 07:04:09.042 WARN  text": local time to the millisecond, the severity name
// left-justified in five columns, the message and a line end.
class TxtFormatterMilli {
public:
  static std::string format(const Record &record);
};

} // namespace plog
