#pragma once

// Control requests to a process in this program, through the core's control connection.

#include "ControlBackend.h"
#include "Internal.h"

#include <mutex>

namespace lumatrek::web {

class LocalBackend final : public ControlBackend {
public:
  explicit LocalBackend(ProcessHandle process) : connection_(process) {}
  BackendAnswer Exchange(std::string_view request) override;

private:
  std::mutex mutex_; // one exchange at a time on this client's connection
  detail::ControlConnection connection_;
};

} // namespace lumatrek::web
