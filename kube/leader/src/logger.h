#pragma once

#include "klog.h"

#include <kplog/severity.h>

namespace kubeleader {

// The levelled log's sink in this system: informational messages of verbosity v at severity
// v + level (at most VERB5), errors at ERROR; the details and the error value are not written.
class KLogToPLog final : public klog::LogSink {
public:
  explicit KLogToPLog(kplog::Severity level) : level_(level) {}
  void Init() override {}
  bool Enabled(int) const override { return true; }
  void Info(int verbosity, std::string_view message, const klog::KeyValues &details) override;
  void Error(std::string_view error, std::string_view message,
             const klog::KeyValues &details) override;
  std::shared_ptr<klog::LogSink> WithName(std::string_view name) override;

private:
  kplog::Severity level_;
};

// Installs a KLogToPLog with the level as the levelled log's only output and sets its
// threshold to 9 - level when that is positive (otherwise the threshold stays as it was).
void SetupKLog(kplog::Severity level);

} // namespace kubeleader
