#pragma once

// What the library's web console needs of its core. The core owns processes, the settings
// tree and the library log; the web console talks to a process only through the same
// requests the JSON control port answers, so local and remote consoles behave alike.

#include "lumatrek.h"

#include <memory>
#include <string>
#include <string_view>

namespace lumatrek::detail {

// Writes one line through the callback installed with lumatrek_SetLoggerCallback, when
// severity passes the level set with lumatrek_SetLogSeverity. Safe on any ordinary thread.
void LogLine(int severity, const std::string &text);

// One control-port client's view of a process: it remembers what this client last saw, so
// that {"change":null} answers only what changed since its previous get or change.
class ControlConnection {
public:
  explicit ControlConnection(ProcessHandle process);
  ~ControlConnection();
  ControlConnection(const ControlConnection &) = delete;
  ControlConnection &operator=(const ControlConnection &) = delete;

  // One request line in, one answer line out (without the newline), exactly as the JSON
  // control port answers it. Thread-safe against the process's other clients.
  std::string Handle(std::string_view requestLine);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Storage directory the process was created with (may be empty).
std::string StoragePathOf(ProcessHandle process);

// The process was created with "STORAGE_RO": nothing may be written in its storage directory.
bool StorageReadOnlyOf(ProcessHandle process);

} // namespace lumatrek::detail
