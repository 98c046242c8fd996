// Preloaded into the built pwproc by its tests, to see inside and to provoke what cannot be
// provoked from outside. Each behaviour is asked for through the environment:
//   PWPROC_SHIM_LOG=file          appends "pw_init" when PipeWire is initialised and
//                                 "icon PATH" for every temporary file made from /tmp/png...
//   PWPROC_SHIM_SAMPLE_RATE=rate  the processing library reports that sampling rate
//   PWPROC_SHIM_SIGTERM_IN_PW_INIT=1  the process gets SIGTERM inside pw_init, after the
//                                 signal handler is installed and before the main loop runs
//   PWPROC_SHIM_FAIL=function     pw_main_loop_new or pw_filter_new_simple makes nothing

#include "lumatrek.h"

#include <pipewire/pipewire.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Note(const char *what, const char *detail) {
  if (const char *path = std::getenv("PWPROC_SHIM_LOG")) {
    if (FILE *file = std::fopen(path, "a")) {
      std::fprintf(file, "%s%s%s\n", what, detail[0] != '\0' ? " " : "", detail);
      std::fclose(file);
    }
  }
}

template <class Function> Function Next(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool Fails(const char *function) {
  const char *failing = std::getenv("PWPROC_SHIM_FAIL");
  return failing != nullptr && std::strcmp(failing, function) == 0;
}

} // namespace

extern "C" unsigned lumatrek_GetSampleRate(void) {
  if (const char *rate = std::getenv("PWPROC_SHIM_SAMPLE_RATE")) {
    return static_cast<unsigned>(std::strtoul(rate, nullptr, 10));
  }
  static const auto next = Next<unsigned (*)()>("lumatrek_GetSampleRate");
  return next();
}

extern "C" void pw_init(int *argc, char **argv[]) {
  Note("pw_init", "");
  if (std::getenv("PWPROC_SHIM_SIGTERM_IN_PW_INIT") != nullptr) {
    raise(SIGTERM);
  }
  static const auto next = Next<void (*)(int *, char ***)>("pw_init");
  next(argc, argv);
}

extern "C" int mkstemp(char *pathTemplate) {
  static const auto next = Next<int (*)(char *)>("mkstemp");
  const int fd = next(pathTemplate);
  if (fd >= 0 && std::strncmp(pathTemplate, "/tmp/png", 8) == 0) {
    Note("icon", pathTemplate);
  }
  return fd;
}

extern "C" pw_main_loop *pw_main_loop_new(const spa_dict *props) {
  if (Fails("pw_main_loop_new")) {
    return nullptr;
  }
  static const auto next = Next<pw_main_loop *(*)(const spa_dict *)>("pw_main_loop_new");
  return next(props);
}

extern "C" pw_filter *pw_filter_new_simple(pw_loop *loop, const char *name, pw_properties *props,
                                           const pw_filter_events *events, void *data) {
  if (Fails("pw_filter_new_simple")) {
    pw_properties_free(props); // as the real one does when it fails
    return nullptr;
  }
  static const auto next =
      Next<pw_filter *(*)(pw_loop *, const char *, pw_properties *, const pw_filter_events *,
                          void *)>("pw_filter_new_simple");
  return next(loop, name, props, events, data);
}
