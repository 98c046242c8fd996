// C entry points of the web console. Handles count up from 0 and are never reused; every
// entry point runs in the library's one guard (CApi.h).

#include "AppHealth.h"
#include "CApi.h"
#include "Immortal.h"
#include "Parameters.h"
#include "WebLog.h"
#include "Webserver.h"
#include "lumatrek.h"

#include <map>
#include <mutex>

namespace lumatrek::web {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::map<WebserverHandle, std::unique_ptr<Webserver>> servers;
  WebserverHandle next = 0;
};

// Never destroyed: a web server the host did not stop keeps running until the process ends
// instead of being stopped half-way through the destruction of static objects.
HandleTable &TheHandleTable() {
  static detail::Immortal<HandleTable> table;
  return *table;
}

WebserverHandle Register(std::unique_ptr<Webserver> server) {
  HandleTable &table = TheHandleTable();
  std::lock_guard lock(table.mutex);
  const WebserverHandle handle = table.next++;
  table.servers.emplace(handle, std::move(server));
  return handle;
}

// The remote console takes its login and certificate from the environment, as a local one
// does, and reads no parameter; naming each one in the log keeps a mistyped key from going
// unnoticed. The set is only read here: the host frees it right after the call.
void WarnUnusedParameters(ParametersHandle set) {
  if (set == nullptr) {
    return;
  }
  for (const auto &entry : set->entries) {
    Log(kWarn, "Unknown parameter " + entry.first + " ignored");
  }
}

} // namespace
} // namespace lumatrek::web

using namespace lumatrek::web;
using lumatrek::detail::Guarded;

extern "C" {

WebserverHandle lumatrek_Webserver(int httpPort, int httpsPort, ProcessHandle process) {
  return Guarded("Web server", WebserverHandle{-1}, [&] {
    if (process == nullptr) {
      Log(kError, "Web server needs a process");
      return WebserverHandle{-1};
    }
    return Register(StartLocalWebserver(httpPort, httpsPort, process));
  });
}

WebserverHandle lumatrek_Webserver_tcp2(int httpPort, int httpsPort, const char *address,
                                        uint16_t jsonPort, ParametersHandle set) {
  return Guarded("Web server", WebserverHandle{-1}, [&] {
    WarnUnusedParameters(set);
    return Register(
        StartRemoteWebserver(httpPort, httpsPort, address != nullptr ? address : "", jsonPort));
  });
}

int lumatrek_Webserver_Status(WebserverHandle handle) {
  return Guarded("Web server status", 0, [&] {
    HandleTable &table = TheHandleTable();
    std::lock_guard lock(table.mutex);
    auto it = table.servers.find(handle);
    return it != table.servers.end() ? it->second->Status() : 0;
  });
}

int lumatrek_Webserver_Stop(WebserverHandle handle, int timeoutMs) {
  return Guarded("Web server stop", -1, [&] {
    std::unique_ptr<Webserver> server;
    {
      HandleTable &table = TheHandleTable();
      std::lock_guard lock(table.mutex);
      auto it = table.servers.find(handle);
      if (it == table.servers.end()) {
        return -1;
      }
      server = std::move(it->second);
      table.servers.erase(it);
    }
    return server->Stop(std::chrono::milliseconds(timeoutMs));
  });
}

void lumatrek_Webserver_SetAppHealth(ProcessHandle process, int code, const char *contentType,
                                     const char *text) {
  Guarded("Web server health", [&] {
    if (!SetAppHealth(process, code, contentType, text)) {
      Log(kWarn, "Web server health refused: code " + std::to_string(code) +
                     " or its content type cannot be served");
    }
  });
}
}
