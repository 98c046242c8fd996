// The web login's secret file: programs that start at once on a fresh storage directory
// agree on one secret, and an operator's file that others may read is left alone.

#include "../LoginCredentials.h"
#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace lumatrek::test {
namespace {

// Ten rounds, each on a fresh storage directory. Six forked children load the credentials at the
// same moment, and each must report the secret that ends up in web_secret.
TEST(SecretFile, ProgramsStartingAtOnceUseTheSameSecret) {
  // Sets a user but clears every secret variable, so the secret has to come from the storage
  // directory.
  LoginEnv env{"operator", std::nullopt};
  for (int round = 0; round < 10; ++round) {
    TempDir storage;
    // Each child blocks reading `gate` until the parent closes its write end and the read returns
    // end of file. The child must close its own copy of gate[1] first, or that end of file would
    // never come.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 6; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      // The child writes the secret it loaded, followed by a newline. It exits 1 when the user is
      // empty, meaning the login was turned off.
      if (pid == 0) {
        ::close(gate[1]);
        char go;
        [[maybe_unused]] const ssize_t n = ::read(gate[0], &go, 1); // all start together
        const web::LoginCredentials login = web::LoadLoginCredentials(storage.String());
        const std::string secret = login.secret + "\n";
        [[maybe_unused]] const ssize_t w = ::write(out[1], secret.data(), secret.size());
        ::_exit(login.user.empty() ? 1 : 0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]); // go
    // The parent closed its own out[1] right after each fork, so each read loop below ends at end
    // of file when that child exits.
    std::vector<std::string> secrets;
    for (auto [pid, fd] : children) {
      std::string got;
      char chunk[256];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Exit status 0 means the child got a usable login.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      secrets.push_back(got);
    }
    std::string fileSecret;
    // Reads the first whitespace-separated word of the file. It is compared with the newline the
    // child appended.
    std::ifstream(storage.Path() / "web_secret") >> fileSecret;
    ASSERT_FALSE(fileSecret.empty());
    for (const std::string &secret : secrets) {
      EXPECT_EQ(secret, fileSecret + "\n") << "round " << round;
    }
  }
}

TEST(SecretFile, AFileOthersCanReadIsLeftAloneAndKeepsTheLoginOff) {
  CapturedLog::Instance().Install();
  LoginEnv env{"operator", std::nullopt};
  struct Case {
    const char *name;
    mode_t mode;
    bool foreign;
    bool usable;
    const char *logged;
    const char *readers; // what the line that enables the login says of the file
  };
  // Owner-only and group-readable files enable the login and log who can read them. World-readable
  // files and files owned by another user turn the login off, with a reason logged next to the
  // file's path.
  const Case cases[] = {
      {"private", 0600, false, true, nullptr, "(readable by its owner only)"},
      {"group-readable", 0640, false, true, "is readable by its group",
       "(readable by its owner and its group)"},
      {"world-readable", 0644, false, false, "is readable by others", nullptr},
      {"another user's", 0600, true, false, "belongs to another user", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) {
      continue; // only root can give a file away
    }
    CapturedLog::Instance().Clear();
    TempDir storage;
    const auto path = storage.Path() / "web_secret";
    std::ofstream(path) << "operators-secret\n";
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.foreign) {
      // Gives the file a different owner and group, which only root can do, as the check above
      // ensures.
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    const web::LoginCredentials login = web::LoadLoginCredentials(storage.String());
    EXPECT_EQ(!login.user.empty(), c.usable);
    if (c.usable) {
      EXPECT_EQ(login.secret, "operators-secret");
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(CapturedLog::Instance().Contains(c.logged));
      EXPECT_TRUE(CapturedLog::Instance().Contains(path.string()));
    }
    if (c.readers != nullptr) {
      EXPECT_TRUE(CapturedLog::Instance().Contains(c.readers)) << CapturedLog::Instance().Text();
    }
    // Whatever the outcome, the file's content must stay as the operator wrote it.
    std::string kept;
    std::ifstream(path) >> kept;
    EXPECT_EQ(kept, "operators-secret") << "the operator's file is never replaced";
    // The secret must never appear in the log, even in lines that name the file or report that the
    // login is enabled.
    EXPECT_FALSE(CapturedLog::Instance().Contains("operators-secret"));
  }
}

} // namespace
} // namespace lumatrek::test
