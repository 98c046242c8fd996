#include "AppHealth.h"

#include "Immortal.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace lumatrek::web {
namespace {

// Hosts may report health for processes that have no web server; the table stays small
// and the oldest entries go first.
constexpr std::size_t kMaxEntries = 64;

struct Table {
  std::mutex mutex;
  std::deque<std::pair<ProcessHandle, AppHealth>> entries;
};

// Never destroyed: a web server still running at exit asks it until the very end.
Table &TheHealthTable() {
  static detail::Immortal<Table> table;
  return *table;
}

bool FitsInHeader(const std::string &value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

} // namespace

bool SetAppHealth(ProcessHandle process, int code, const char *contentType, const char *text) {
  AppHealth health;
  health.code = code;
  if (contentType != nullptr) {
    health.contentType = contentType;
  }
  health.text = text != nullptr ? text : "";
  if (code < 200 || code > 599 || !FitsInHeader(health.contentType)) {
    return false;
  }
  Table &table = TheHealthTable();
  std::lock_guard lock(table.mutex);
  auto it = std::find_if(table.entries.begin(), table.entries.end(),
                         [&](auto &e) { return e.first == process; });
  if (it != table.entries.end()) {
    table.entries.erase(it);
  } else if (table.entries.size() >= kMaxEntries) {
    table.entries.pop_front();
  }
  table.entries.emplace_back(process, std::move(health));
  return true;
}

AppHealth AppHealthOf(ProcessHandle process) {
  Table &table = TheHealthTable();
  std::lock_guard lock(table.mutex);
  for (auto &e : table.entries) {
    if (e.first == process) {
      return e.second;
    }
  }
  return {};
}

void ForgetAppHealth(ProcessHandle process) {
  Table &table = TheHealthTable();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.entries, [&](auto &e) { return e.first == process; });
}

} // namespace lumatrek::web
