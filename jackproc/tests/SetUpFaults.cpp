// Preloaded into jackproc by the tests: counts jack_client_close calls and can make one step
// of the set-up fail against a real server.
//   CLIENT_CLOSE_FILE: gets the number of jack_client_close calls when the process ends.
//   SETUP_FAULT:       "parameters" makes the library give no parameter set (the instance
//                      creation throws), "port" makes the registration of out_1 fail,
//                      "activate" makes jack_activate fail.

#include <jack/jack.h>
#include <lumatrek.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<unsigned long> gCloses{0};

bool FailureAsked(const char *step) {
  const char *fail = std::getenv("SETUP_FAULT");
  return fail != nullptr && std::strcmp(fail, step) == 0;
}

__attribute__((destructor)) void WriteCloseCount() {
  if (const char *path = std::getenv("CLIENT_CLOSE_FILE")) {
    if (FILE *file = std::fopen(path, "w")) {
      std::fprintf(file, "%lu\n", gCloses.load());
      std::fclose(file);
    }
  }
}

template <class Function> Function Next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int jack_client_close(jack_client_t *client) {
  static const auto next = Next<int (*)(jack_client_t *)>("jack_client_close");
  gCloses.fetch_add(1);
  return next(client);
}

extern "C" jack_port_t *jack_port_register(jack_client_t *client, const char *name,
                                           const char *type, unsigned long flags,
                                           unsigned long bufferSize) {
  static const auto next =
      Next<jack_port_t *(*)(jack_client_t *, const char *, const char *, unsigned long,
                            unsigned long)>("jack_port_register");
  if (FailureAsked("port") && std::strcmp(name, "out_1") == 0) {
    return nullptr;
  }
  return next(client, name, type, flags, bufferSize);
}

extern "C" int jack_activate(jack_client_t *client) {
  static const auto next = Next<int (*)(jack_client_t *)>("jack_activate");
  if (FailureAsked("activate")) {
    return -1;
  }
  return next(client);
}

extern "C" ParametersHandle lumatrek_NewParameters(void) {
  static const auto next = Next<ParametersHandle (*)()>("lumatrek_NewParameters");
  return FailureAsked("parameters") ? nullptr : next();
}
