#pragma once

// The levelled log of the retry utilities: informational messages carry a verbosity (0 for
// the most important) and pass only up to the threshold; errors always pass. Its one output
// is the installed sink. Safe on any thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kubeleader::klog {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

class LogSink {
public:
  virtual ~LogSink() = default;
  virtual void Init() = 0;
  virtual bool Enabled(int verbosity) const = 0;
  virtual void Info(int verbosity, std::string_view message, const KeyValues &details) = 0;
  virtual void Error(std::string_view error, std::string_view message,
                     const KeyValues &details) = 0;
  virtual std::shared_ptr<LogSink> WithName(std::string_view name) = 0;
};

// Replaces the sink (null: messages go nowhere).
void SetLogger(std::shared_ptr<LogSink> sink);
// The verbosity threshold; 0 until set.
void SetVerbosity(int threshold);
int Verbosity();

void InfoS(int verbosity, std::string_view message, const KeyValues &details = {});
void ErrorS(std::string_view error, std::string_view message, const KeyValues &details = {});

} // namespace kubeleader::klog
