// The file browser's pieces on disk: saving uploads, the status mapping, the ZIP archive read
// back with libarchive and the activity scan's budget and depth.
#include "webui/session_files.hpp"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/template_policy.hpp"
#include "support/temp_dir.hpp"
#include "webui/session_archive.hpp"
#include "webui/session_file_activity.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::writeTestFile;

// A reader over a string: each call fills the buffer with what fits and returns the count, and 0
// marks the end. With failAtEnd the bytes come first and the error takes the place of that 0, as
// when a client drops out mid-upload. The offset sits behind a shared_ptr because the lambda's
// captures are const when it is called, and so that copies of the reader share one position.
ChunkReader bytesOf(std::string data, std::optional<Error> failAtEnd = std::nullopt) {
  auto at = std::make_shared<size_t>(0);
  return [data = std::move(data), failAtEnd, at](std::span<char> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), data.size() - *at);
    if (n == 0 && failAtEnd) return fail(*failAtEnd);
    std::copy_n(data.data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

class SessionFilesUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("ws"));
    auto r = RootedDir::open(tmp.file("ws"));
    ASSERT_TRUE(r);
    root.emplace(std::move(*r));
  }
  // Sorted, since a directory iterator gives no fixed order. Leftover temporaries would show here
  // too, which the save test relies on.
  std::vector<std::string> names(const std::string& rel = "") const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.file("ws/" + rel))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp;
  std::optional<RootedDir> root;
};

TEST_F(SessionFilesUnitTest, SaveLinksOnlyWhatCompletedAndPassedTheRecheck) {
  auto saved = saveSessionFile(*root, "in/out.txt", bytesOf("hello"));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, 5u);
  EXPECT_EQ(testing::readTestFile(tmp.file("ws/in/out.txt")), "hello");
  EXPECT_EQ(fs::status(tmp.file("ws/in/out.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A reader that fails, a recheck that refuses, a name taken: nothing new, no temporary.
  auto cut = saveSessionFile(*root, "in/cut.txt", bytesOf("part", Error("client went away")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "client went away");
  std::mutex lock;
  // The lock and the recheck are passed together. Here the recheck refuses, so the bytes offered
  // must not appear under the name.
  auto stale = saveSessionFile(*root, "in/stale.txt", bytesOf("x"),
                               {&lock, [] { return Status(fail(errWorkspaceChanged())); }});
  ASSERT_FALSE(stale);
  EXPECT_EQ(sessionFilesStatus(stale.error()), 409);
  auto taken = saveSessionFile(*root, "in/out.txt", bytesOf("other"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(sessionFilesStatus(taken.error()), 409);
  EXPECT_THAT(names("in"), ElementsAre("out.txt"));
  EXPECT_EQ(testing::readTestFile(tmp.file("ws/in/out.txt")), "hello");

  for (const char* bad : {"", ".", "..", "../x", "/abs", "a\\b"}) {
    auto r = saveSessionFile(*root, bad, bytesOf("x"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "a relative file name is required") << bad;
  }
}

TEST(SessionFilesStatusTest, MapsErrorsToStatuses) {
  // A wrapped error keeps the status of its cause, so the save prefix below still gives 409. What
  // has no status of its own, EXDEV included, ends as 400.
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {osError("open", "x", EACCES), 403},
      {osError("open", "x", EPERM), 403},
      {templateLockedError("manual file changes are locked by this template"), 403},
      {osError("open", "x", ENOENT), 404},
      {osError("link", "x", EEXIST), 409},
      {Error::wrap("save", errWorkspaceChanged()), 409},
      {osError("openat", "x", EXDEV), 400},
      {Error("Upload one named file"), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionFilesStatus(c.err), c.status) << c.err.text();
  EXPECT_EQ(templateLockedError("manual file changes are locked by this template").text(),
            "Locked by this conversation's template: manual file changes are locked by this template");
}

TEST(SessionDownloadURLTest, KeysInOrderAndEscaped) {
  // The ampersand must be escaped, or r&d.txt would end the value at r and start a new parameter.
  // The workspace value is left open, so the comparison covers just the start of the URL.
  const std::string url = sessionDownloadURL("webui:a", "my docs/r&d.txt");
  EXPECT_TRUE(url.starts_with("/ui/api/session-files?action=download&path=my+docs%2Fr%26d.txt&session_key=webui%3Aa&workspace="))
      << url;
}

struct ZipEntry {
  std::string name;
  mode_t type, perm;
  std::string content;
  bool operator==(const ZipEntry&) const = default;
};

std::vector<ZipEntry> readZip(int fd) {
  std::vector<ZipEntry> out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  EXPECT_EQ(archive_read_open_fd(a.get(), fd, 4096), ARCHIVE_OK) << archive_error_string(a.get());
  archive_entry* e;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    // 0 is the end of the entry and a negative value an error. Both end the loop, so a damaged
    // entry shows up as content that doesn't match.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
    out.push_back({archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e), content});
  }
  return out;
}

TEST_F(SessionFilesUnitTest, ArchiveEntriesReadBack) {
  fs::create_directories(tmp.file("ws/docs/sub"));
  // This folder, the link and the pipe must stay out of the archive. Following the link would
  // bring in a file from outside docs, and opening the pipe for reading would wait for a writer
  // that isn't there.
  fs::create_directories(tmp.file("ws/docs/.kelto-upload-dir"));
  writeTestFile(tmp.file("ws/docs/.kelto-upload-dir/hidden"), "no");
  writeTestFile(tmp.file("ws/docs/b.sh"), "#!/bin/sh\n");
  fs::permissions(tmp.file("ws/docs/b.sh"), fs::perms::owner_all);
  writeTestFile(tmp.file("ws/docs/sub/a.txt"), std::string(200000, 'z'));
  writeTestFile(tmp.file("ws/secret"), "outside the folder");
  fs::create_symlink("../secret", tmp.file("ws/docs/link"));
  ASSERT_EQ(::mkfifo(tmp.file("ws/docs/pipe").c_str(), 0600), 0);

  auto zip = prepareSessionArchive(Context::background(), *root, "docs/");
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->name, "docs.zip");
  EXPECT_EQ(static_cast<std::uint64_t>(::lseek(zip->file.get(), 0, SEEK_END)), zip->size);
  // Measuring the size left the offset at the end. readZip starts at the current offset and would
  // find nothing without this.
  ASSERT_EQ(::lseek(zip->file.get(), 0, SEEK_SET), 0);
  EXPECT_LT(zip->size, 10000u) << "the content is deflated";
  const auto entries = readZip(zip->file.get());
  // The order is checked too: a folder comes before what it holds and has a closing slash. The
  // script keeps its 0700, and the 200000 bytes come back whole although they were stored in under
  // 10000.
  EXPECT_THAT(entries, ElementsAre(ZipEntry{"docs/", AE_IFDIR, 0755, ""}, ZipEntry{"docs/b.sh", AE_IFREG, 0700, "#!/bin/sh\n"},
                                   ZipEntry{"docs/sub/", AE_IFDIR, 0755, ""},
                                   ZipEntry{"docs/sub/a.txt", AE_IFREG, 0644, std::string(200000, 'z')}));
  // Unnamed: nothing of it is in the temporary folder's listing.
  char link[64];
  const std::string proc = "/proc/self/fd/" + std::to_string(zip->file.get());
  // readlink writes no closing zero, hence the explicit length below. Linux adds (deleted) to the
  // target of a descriptor whose file has no name.
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(link, static_cast<size_t>(n)), ::testing::EndsWith("(deleted)"));
}

TEST_F(SessionFilesUnitTest, ArchiveRefusals) {
  fs::create_directories(tmp.file("ws/d/e"));
  writeTestFile(tmp.file("ws/d/e/bad\\name"), "x");
  writeTestFile(tmp.file("ws/file"), "x");
  fs::create_symlink("d", tmp.file("ws/dirlink"));
  // The path in the message starts at the folder asked for, so the same file begins with d/e from
  // the workspace and with e from d. A link to a folder doesn't count as a folder.
  struct Case {
    std::string rel, error;
  } cases[] = {
      {".", "Cannot create a portable ZIP for a name containing a backslash: d/e/bad\\name"},
      {"d", "Cannot create a portable ZIP for a name containing a backslash: e/bad\\name"},
      {"file", "Choose a directory to download as ZIP"},
      {"dirlink", "Choose a directory to download as ZIP"},
      {"../x", "path must be inside the working directory"},
  };
  for (const Case& c : cases) {
    auto zip = prepareSessionArchive(Context::background(), *root, c.rel);
    ASSERT_FALSE(zip) << c.rel;
    EXPECT_EQ(zip.error().text(), c.error);
  }
  // With the bad name gone, cancellation is the one reason left to refuse.
  fs::remove(tmp.file("ws/d/e/bad\\name"));
  auto ended = withCancel(Context::background());
  ended.cancel();
  auto zip = prepareSessionArchive(ended.ctx, *root, ".");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(errorIs(zip.error(), errCanceled()));
}

TEST_F(SessionFilesUnitTest, ActivityIsBreadthFirstUnderItsBudgetAndDepth) {
  auto missing = readSessionFileActivity(Context::background(), tmp.file("none"), 5000);
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->files, IsEmpty());
  EXPECT_FALSE(missing->truncated);

  writeTestFile(tmp.file("ws/top.txt"), "top");
  std::string deep = tmp.file("ws");
  // Forty nested folders put bottom.txt past the limit of 32: it is left out and truncated says
  // so, while top.txt is still found.
  for (int i = 0; i < 40; ++i) deep += "/d";
  fs::create_directories(deep);
  writeTestFile(deep + "/bottom.txt", "b");
  auto a = readSessionFileActivity(Context::background(), tmp.file("ws"), 5000);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->truncated) << "deeper than 32 levels";
  ASSERT_EQ(a->files.size(), 1u);
  EXPECT_EQ(a->files[0].first, "top.txt");
  struct stat st{};
  ASSERT_EQ(::stat(tmp.file("ws/top.txt").c_str(), &st), 0);
  // The stamp is the size, a colon and the modification time in nanoseconds. The content is 3
  // bytes long, so it starts with 3 and the colon.
  EXPECT_EQ(a->files[0].second,
            "3:" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec));
  const auto reply = nlohmann::json::parse(sessionFileActivityJSON(*a));
  EXPECT_EQ(reply["files"]["top.txt"], a->files[0].second);
  EXPECT_EQ(reply["workspace"], tmp.file("ws"));
  EXPECT_EQ(reply["truncated"], true);

  // With a budget of two entries, the top's entries are seen and nothing below them.
  auto small = readSessionFileActivity(Context::background(), tmp.file("ws"), 2);
  // top.txt and the first d use up the two entries: a folder counts against the budget though it
  // isn't listed as a file.
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->truncated);
  EXPECT_EQ(small->files.size(), 1u);

  const std::string stamp = a->files[0].second;
  // Moves the modification time on by 5 seconds and leaves the size alone, so the time is what
  // must change the stamp.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("ws/top.txt").c_str(), later, 0), 0);
  auto again = readSessionFileActivity(Context::background(), tmp.file("ws"), 5000);
  ASSERT_TRUE(again);
  EXPECT_NE(again->files[0].second, stamp) << "same size, new time: a new stamp";
}

}  // namespace
}  // namespace kelto
