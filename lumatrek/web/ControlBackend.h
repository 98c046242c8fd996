#pragma once

// The web console's way to the processing instance: one JSON control request line in, one
// answer line out, exactly as the instance's JSON control port answers it.

#include <string>
#include <string_view>

namespace lumatrek::web {

struct BackendAnswer {
  enum class Status {
    Ok,          // `line` holds the instance's answer
    Unreachable, // the instance could not be reached or did not answer in time
    Busy,        // another exchange held the link for longer than the time limit
  };
  Status status = Status::Ok;
  std::string line;
};

class ControlBackend {
public:
  virtual ~ControlBackend() = default;
  // Bounded in time: never waits longer than the backend's time limit.
  virtual BackendAnswer Exchange(std::string_view request) = 0;
};

} // namespace lumatrek::web
