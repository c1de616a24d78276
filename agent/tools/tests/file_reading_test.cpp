// The one file opener of the tools: what is refused before anything is read, how far a read goes,
// and a read ending with its turn.
#include "tools/internal/file_reading.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "tools/internal/agent_secrets.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;

class FileReadingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }

  // A listening Unix socket at path.
  void bindSocket(const std::string& path) {
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(sock_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }

  testing::TempDir dir_;
  int sock_ = -1;
  const Context bg_ = Context::background();
};

TEST_F(FileReadingTest, OnlyRegularFilesAreOpenedAndNothingBlocks) {
  // A FIFO without a writer would hold a blocking open for good; endless devices a read.
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir_.file("sock");
  ASSERT_NO_FATAL_FAILURE(bindSocket(sock));
  const std::string link = dir_.file("zero-link");
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0700), 0);

  const struct {
    std::string path, want;
  } cases[] = {
      {"/dev/zero", "\"/dev/zero\" is a character device, not a regular file; only regular files can be read"},
      {"/dev/urandom", "\"/dev/urandom\" is a character device, not a regular file"},
      {link, quote(link) + " is a character device"},
      {fifo, quote(fifo) + " is a named pipe, not a regular file"},
      {sock, quote(sock) + " is a socket, not a regular file"},
      {dir_.file("folder"), "read " + dir_.file("folder") + ": Is a directory"},
      {dir_.file("missing"), "open " + dir_.file("missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    int pieces = 0;
    auto r = readFileChunks(bg_, c.path, UINT64_MAX, [&](std::string_view) { ++pieces; });
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
    EXPECT_EQ(pieces, 0) << c.path;
  }
}

TEST_F(FileReadingTest, AReadStopsAtItsBound) {
  // The size at open bounds the read: what is appended meanwhile is not read.
  const std::string growing = dir_.file("growing.log");
  ASSERT_TRUE(atomicWriteFile(growing, std::string(1000, 'a'), 0600));
  auto file = ToolFile::open(growing, AgentSecretFiles::current());
  ASSERT_TRUE(file) << file.error().text();
  {
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more(200000, 'b');
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  }
  std::string got;
  auto read = file->read(bg_, UINT64_MAX, [&](std::string_view piece) { got.append(piece); });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(got, std::string(1000, 'a'));

  // A file that reports no size is read up to the fixed bound however much it could give.
  std::uint64_t total = 0;
  auto pagemap = readFileChunks(bg_, "/proc/self/pagemap", UINT64_MAX,
                                [&](std::string_view piece) { total += piece.size(); });
  ASSERT_TRUE(pagemap) << pagemap.error().text();
  EXPECT_EQ(*pagemap, kUnsizedFileLimit);
  EXPECT_EQ(total, kUnsizedFileLimit);

  // Whole-file reads refuse a file past their limit by its size, before reading it.
  auto whole = readToolFile(bg_, growing, 1000);
  ASSERT_FALSE(whole);
  EXPECT_NE(errorAs<FileTooLarge>(whole.error()), nullptr);
  auto fits = readToolFile(bg_, growing, 1 << 20);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 201000u);
}

TEST_F(FileReadingTest, AReadEndsWithItsTurn) {
  // A sparse file far larger than any read could finish while the test waits.
  const std::string huge = dir_.file("huge.img");
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);

  CancelableContext turn = withCancel(bg_);
  int pieces = 0;
  auto r = readFileChunks(turn.ctx, huge, UINT64_MAX, [&](std::string_view) {
    if (++pieces == 3) turn.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errCanceled())) << r.error().text();
  EXPECT_EQ(pieces, 3);
}

}  // namespace
}  // namespace kelto
