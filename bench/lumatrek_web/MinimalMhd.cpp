// The yardstick of the console's throughput: about the least a program on libmicrohttpd does
// to serve the page and the health path, on the library's own epoll thread, with answers of
// the same sizes and headers as the console's, made once and handed out for every request.
// Serves until SIGINT or SIGTERM; prints "ready" once both ports listen.
//
//   lumatrek_web_minimal_mhd HTTP_PORT HTTPS_PORT CERT_PEM KEY_PEM PAGE_BYTES HEALTH_BYTES
#include <microhttpd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t gQuit = 0;

void OnSignal(int) { gQuit = 1; }

struct Answers {
  MHD_Response *page;
  MHD_Response *health;
};

MHD_Result OnRequest(void *cls, MHD_Connection *connection, const char *url, const char *,
                     const char *, const char *, std::size_t *, void **state) {
  if (*state == nullptr) { // the headers are in; answered in the next call
    *state = connection;
    return MHD_YES;
  }
  const auto *answers = static_cast<const Answers *>(cls);
  MHD_Response *response = std::strcmp(url, "/health") == 0 ? answers->health : answers->page;
  return MHD_queue_response(connection, MHD_HTTP_OK, response);
}

std::string ReadFile(const char *path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HTTP HTTPS CERT KEY PAGE_BYTES HEALTH_BYTES\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  const std::string cert = ReadFile(argv[3]);
  const std::string key = ReadFile(argv[4]);
  const std::string page(static_cast<std::size_t>(std::atol(argv[5])), 'x');
  const std::string health(static_cast<std::size_t>(std::atol(argv[6])), 'x');

  Answers answers{};
  answers.page = MHD_create_response_from_buffer(page.size(), const_cast<char *>(page.data()),
                                                 MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(answers.page, "Content-Type", "text/html; charset=utf-8");
  MHD_add_response_header(answers.page, "Content-Security-Policy", "frame-ancestors 'none'");
  MHD_add_response_header(answers.page, "X-Frame-Options", "DENY");
  MHD_add_response_header(answers.page, "X-Content-Type-Options", "nosniff");
  answers.health = MHD_create_response_from_buffer(health.size(), const_cast<char *>(health.data()),
                                                   MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(answers.health, "Content-Type", "text/plain; charset=UTF-8");
  MHD_add_response_header(answers.health, "Cache-Control", "no-store");
  MHD_add_response_header(answers.health, "X-Content-Type-Options", "nosniff");

  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  MHD_Daemon *http = MHD_start_daemon(flags, static_cast<uint16_t>(std::atoi(argv[1])), nullptr,
                                      nullptr, &OnRequest, &answers, MHD_OPTION_END);
  MHD_Daemon *https =
      MHD_start_daemon(flags | MHD_USE_TLS, static_cast<uint16_t>(std::atoi(argv[2])), nullptr,
                       nullptr, &OnRequest, &answers, MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(),
                       MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_END);
  if (http == nullptr || https == nullptr) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (gQuit == 0) {
    ::usleep(10000);
  }
  MHD_stop_daemon(https);
  MHD_stop_daemon(http);
  MHD_destroy_response(answers.page);
  MHD_destroy_response(answers.health);
  return 0;
}
