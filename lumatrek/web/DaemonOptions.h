#pragma once

// The option list of an HTTP server (MHD_start_daemon's MHD_OPTION_ARRAY), built by
// appending: an option that does not apply is simply not added.

#include <microhttpd.h>

#include <cstdint>
#include <vector>

namespace lumatrek::web {

class DaemonOptions {
public:
  DaemonOptions &Add(MHD_OPTION option, std::intptr_t value, void *pointer = nullptr) {
    items_.push_back({option, value, pointer});
    return *this;
  }
  // The list ended by MHD_OPTION_END; complete once every option is added.
  MHD_OptionItem *Array() {
    if (items_.empty() || items_.back().option != MHD_OPTION_END) {
      items_.push_back({MHD_OPTION_END, 0, nullptr});
    }
    return items_.data();
  }

private:
  std::vector<MHD_OptionItem> items_;
};

} // namespace lumatrek::web
