// Starts a program the way it would run in a pod, for the election tests: it sees the
// service-account files of a directory at the pod's path (a private mount namespace), and
// optionally has a host name of its own (a UTS namespace) or lives in a network namespace
// that the test made. Needs root.
//
//   rtpproc_test_pod SA_DIR [--hostname NAME] [--netns NAME] -- PROGRAM [ARGUMENT]...

#include <kubefake/FakeApiServer.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Fail(const std::string &what) {
  std::cerr << "rtpproc_test_pod: " << what << ": " << std::strerror(errno) << "\n";
  return 126;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::cerr << "usage: rtpproc_test_pod SA_DIR [--hostname NAME] [--netns NAME] -- PROGRAM "
                 "[ARGUMENT]...\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::string hostname;
  std::string netns;
  int i = 2;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    const std::string option = argv[i];
    if (option == "--hostname") {
      hostname = argv[i + 1];
    } else if (option == "--netns") {
      netns = argv[i + 1];
    } else {
      std::cerr << "rtpproc_test_pod: unknown option " << option << "\n";
      return 2;
    }
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::cerr << "rtpproc_test_pod: no program after --\n";
    return 2;
  }
  // The network namespace first: the service-account mount may hide /run, where the
  // namespaces' names live.
  if (!netns.empty()) {
    const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      return Fail("entering network namespace " + netns);
    }
    close(fd);
  }
  if (!hostname.empty() &&
      (unshare(CLONE_NEWUTS) != 0 || sethostname(hostname.data(), hostname.size()) != 0)) {
    return Fail("host name " + hostname);
  }
  std::string why;
  if (!kubefake::MountServiceAccount(dir, why)) {
    std::cerr << "rtpproc_test_pod: " << why << "\n";
    return 126;
  }
  execv(argv[i + 1], argv + i + 1);
  return Fail(std::string("starting ") + argv[i + 1]);
}
