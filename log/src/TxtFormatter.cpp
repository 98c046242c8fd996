/*
 * Both formatters build the head "date time.mmm[_uuu] SEVER " with snprintf into a stack buffer,
 * then append the message and a line end.
 */
#include "plog/TxtFormatterMicro.h"
#include "plog/TxtFormatterMilli.h"

#include <cstdio>
#include <ctime>

namespace plog {
namespace {

std::string formatLine(const Record &record, bool micro) {
  const RecordTime &time = record.getTime();
  const std::time_t seconds = time.sec;
  std::tm local{};
  ::localtime_r(&seconds, &local);

  // The milliseconds drop the remainder, so 999999 us is ".999" and never carries into
  // the seconds.
  char head[96];
  int length = std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03d",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                             local.tm_min, local.tm_sec, time.usec / 1000);
  if (micro) {
    // usec 42517 gives ".042" above and "_517" here.
    length += std::snprintf(head + length, sizeof head - length, "_%03d", time.usec % 1000);
  }
  // %-5s pads "WARN" to "WARN " and leaves five-letter names such as "VERB2" unpadded.
  length += std::snprintf(head + length, sizeof head - length, " %-5s ",
                          severityToString(record.getSeverity()));

  std::string line(head, static_cast<std::size_t>(length));
  line += record.getMessage();
  line += '\n';
  return line;
}

} // namespace

std::string TxtFormatterMilli::format(const Record &record) { return formatLine(record, false); }

std::string TxtFormatterMicro::format(const Record &record) { return formatLine(record, true); }

} // namespace plog
