/*
 * Checks base64 decoding, the two embedded icons it decodes, and IconFile, which writes given
 * bytes to a new file named from a template. The icons are checked by their leading header bytes.
 * IconFile must write the exact bytes into the template's directory and remove the file when the
 * object goes. It must give an empty path when the file cannot be created or completely written.
 */
#include "pwproc/DecodeBase64.h"
#include "pwproc/EmbeddedIcons.h"
#include "pwproc/IconFile.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using pwproc::DecodeBase64;

// Turning bytes into a string lets EXPECT_EQ compare them with literals and print both sides when
// they differ.
std::string Text(const std::vector<std::uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

TEST(DecodeBase64, DecodesUntilTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    const char *base64;
    std::string bytes;
  };
  // Two characters carry 12 bits, so "TQ" yields one byte and drops four bits. Expected strings
  // that hold NUL bytes are built with an explicit length, since a literal alone would end at the
  // first NUL.
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},                              // leftover bits dropped
      {"T", ""},                                // six bits make no byte
      {"TW\r\nF u", "Man"},                     // line ends and blanks skipped
      {"TWFu=TWFu", "Man"},                     // "=" ends the text
      {"TWFu\tTWFu", "Man"},                    // so does any other foreign character
      {"+/+/", std::string("\xfb\xff\xbf", 3)}, // the last two values
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(Text(DecodeBase64(c.base64)), c.bytes);
  }
}

TEST(EmbeddedIcons, AreAPngAndAnIco) {
  const std::vector<std::uint8_t> png = DecodeBase64(pwproc::EmbeddedIconPng);
  // The size checks come first so that the slices up to byte 24 below stay inside the vector.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(Text({png.begin(), png.begin() + 8}), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height, big-endian.
  EXPECT_EQ(Text({png.begin() + 16, png.begin() + 24}), std::string("\0\0\0\x80\0\0\0\x80", 8));
  const std::vector<std::uint8_t> ico = DecodeBase64(pwproc::EmbeddedIconIco);
  ASSERT_GT(ico.size(), 8u);
  EXPECT_EQ(Text({ico.begin(), ico.begin() + 8}), std::string("\0\0\1\0\1\0\x18\x18", 8));
}

TEST(IconFile, WritesTheBytesAndRemovesTheFileWhenItGoes) {
  testsupport::TempDir dir;
  const std::vector<std::uint8_t> bytes = DecodeBase64(pwproc::EmbeddedIconPng);
  std::string path;
  {
    // The object lives only in this block, so once the block ends the file must be gone.
    const pwproc::IconFile icon(bytes, dir.File("pngXXXXXX"));
    path = icon.Path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.Path());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(IconFile, NoFileWhenItCannotBeCreated) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const pwproc::IconFile icon(bytes, "/nonexistent-directory/pngXXXXXX");
  EXPECT_EQ(icon.Path(), "");
}

// A file the write could not fill is removed at once instead of being named and left behind.
TEST(IconFile, PartlyWrittenFileIsRemoved) {
  testsupport::TempDir dir;
  const std::vector<std::uint8_t> bytes(4096, 7);
  // A file-size cap of 1000 bytes makes the 4096-byte write fail partway. SIGXFSZ is ignored
  // first, so the write returns an error instead of the signal ending the test process.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string path;
  {
    const pwproc::IconFile icon(bytes, dir.File("pngXXXXXX"));
    path = icon.Path();
  }
  // The limit and the handler are put back as soon as the object is gone, so later tests in the
  // process write files and get signals as usual.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(path, "");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

} // namespace
