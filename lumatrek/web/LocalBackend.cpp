/*
 * Runs one exchange at a time under the mutex; every answer has status Ok.
 */
#include "LocalBackend.h"

namespace lumatrek::web {

BackendAnswer LocalBackend::Exchange(std::string_view request) {
  std::lock_guard lock(mutex_);
  return {BackendAnswer::Status::Ok, connection_.Handle(request)};
}

} // namespace lumatrek::web
