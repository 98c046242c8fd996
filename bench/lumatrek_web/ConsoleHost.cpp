// A host of the processing library for the console benchmark: one process with its update
// thread (JSON port) and web server, or only a remote web server, until SIGINT or SIGTERM.
// Prints "ready" once serving; exits with the web server's stop result.
//
//   lumatrek_console_host local STORAGE JSON_PORT HTTP_PORT HTTPS_PORT
//   lumatrek_console_host remote ADDRESS JSON_PORT HTTP_PORT HTTPS_PORT
#include "lumatrek.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t gQuit = 0;

void OnSignal(int) { gQuit = 1; }

void LogToStderr(int severity, const char *text) {
  std::fprintf(stderr, "%d %s\n", severity, text);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s local|remote STORAGE|ADDRESS JSON HTTP HTTPS\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  lumatrek_SetLogSeverity(4);
  lumatrek_SetLoggerCallback(LogToStderr);
  const bool local = std::strcmp(argv[1], "local") == 0;
  const auto jsonPort = static_cast<uint16_t>(std::atoi(argv[3]));
  const int httpPort = std::atoi(argv[4]);
  const int httpsPort = std::atoi(argv[5]);

  ProcessHandle process = nullptr;
  std::thread update;
  WebserverHandle server = -1;
  ParametersHandle set = lumatrek_NewParameters();
  if (local) {
    process = lumatrek_InitProcess3(argv[2], set, 64);
    if (process == nullptr) {
      return 3;
    }
    update = std::thread([&] { lumatrek_StartUpdateThread(process, jsonPort); });
    if (lumatrek_WaitUpdateThreadReady(process, 5000) != 0) {
      return 4;
    }
    server = lumatrek_Webserver(httpPort, httpsPort, process);
  } else {
    server = lumatrek_Webserver_tcp2(httpPort, httpsPort, argv[2], jsonPort, set);
  }
  lumatrek_FreeParameters(set);
  std::printf("ready %d\n", lumatrek_Webserver_Status(server));
  std::fflush(stdout);
  while (gQuit == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto stopAt = std::chrono::steady_clock::now();
  const int result = lumatrek_Webserver_Stop(server, 5000);
  const auto webStopped = std::chrono::steady_clock::now();
  if (process != nullptr) {
    lumatrek_StopUpdateThread(process);
    update.join();
    lumatrek_ExitProcess(process);
  }
  const auto done = std::chrono::steady_clock::now();
  using ms = std::chrono::milliseconds;
  std::printf("stopped web=%lld total=%lld result=%d\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(webStopped - stopAt).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(done - stopAt).count()),
              result);
  std::fflush(stdout);
  return result;
}
