// Which pages and messages arm a file drag, for how long, the names it makes, which replies
// count as the file, and how the file is put in place; the private download folders.
#include "desktop/core/file_drag.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/core/agent_page.hpp"
#include "desktop/core/browser/browser_downloads.hpp"
#include "desktop/core/download_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keltomac {
namespace {

using namespace std::chrono_literals;
using kelto::testing::readTestFile;
using kelto::testing::writeTestFile;

// Checks the drag rules from single addresses up to files on disk. The first tests run tables of
// inputs against functions that judge a page, a file address, a name or a reply; the arming test
// then sends messages through one FileDragArming, whose state carries over from step to step. The
// fixture tests at the end work in a temporary folder and look at modes, contents and leftovers.
// kAgent and kFile are the accepted pair, and many refused rows differ from them in one part only.
constexpr std::string_view kAgent = "http://127.0.0.1:18700/ui/";
const std::string kFile = "http://127.0.0.1:18700/ui/api/session-files?session_key=k&path=a.txt&action=download";

TEST(FileDrag, AgentPageTest) {
  // The agent's path matches only at a slash or at its end: /ui and /ui/x belong to it, /uix does
  // not. Letter case in scheme and host is ignored, and a default port equals none, 443 for https
  // and 80 for http. A user name in the address refuses the page, and ftp is refused even where
  // page and agent are the same text.
  const std::tuple<std::optional<std::string_view>, std::optional<std::string_view>, bool> cases[] = {
      {"http://127.0.0.1:18700/ui/#/chat/k", kAgent, true},
      {"http://127.0.0.1:18700/ui", kAgent, true},
      {"HTTP://127.0.0.1:18700/ui/x", kAgent, true},
      {"https://Box.LAN/ui/", "https://box.lan:443/ui/", true},
      {"http://box.lan:80/ui/", "http://box.lan/ui/", true},
      {"http://127.0.0.1:18700/uix", kAgent, false},
      {"http://127.0.0.1:18700/", kAgent, false},
      {"https://127.0.0.1:18700/ui/", kAgent, false},
      {"http://127.0.0.1:18701/ui/", kAgent, false},
      {"http://localhost:18700/ui/", kAgent, false},
      {"http://u@127.0.0.1:18700/ui/", kAgent, false},
      {"http://u:p@127.0.0.1:18700/ui/", kAgent, false},
      {"ftp://127.0.0.1:18700/ui/", "ftp://127.0.0.1:18700/ui/", false},
      {"about:blank", kAgent, false},
      {std::nullopt, kAgent, false},
      {"http://127.0.0.1:18700/ui/", std::nullopt, false},
  };
  for (const auto& [page, agent, want] : cases) {
    // Either side may be absent, so the message needs a fallback text for both.
    EXPECT_EQ(permits(page, agent), want) << page.value_or("(none)") << " / " << agent.value_or("(none)");
  }
}

TEST(FileDrag, ConversationFileAddresses) {
  // With several actions the first one decides: archive followed by download passes, delete
  // followed by download does not. The path has to match exactly, so a slash after session-files
  // is enough to refuse.
  const std::pair<std::string, bool> cases[] = {
      {kFile, true},
      {"http://127.0.0.1:18700/ui/api/session-files?action=archive&path=dir", true},
      {"http://127.0.0.1:18700/ui/api/session-files?action=download&action=archive", true},
      {"http://127.0.0.1:18700/ui/api/session-files?action=archive&action=download", true},
      {"http://127.0.0.1:18700/ui/api/session-files?action=delete&action=download", false},
      {"http://127.0.0.1:18700/ui/api/session-files?action=", false},
      {"http://127.0.0.1:18700/ui/api/session-files?action", false},
      {"http://127.0.0.1:18700/ui/api/session-files?path=a.txt", false},
      {"http://127.0.0.1:18700/ui/api/session-files", false},
      {"http://127.0.0.1:18700/ui/api/session-files/?action=download", false},
      {"http://127.0.0.1:18700/ui/api/image?action=download", false},
      {"http://127.0.0.2:18700/ui/api/session-files?action=download", false},
      {"http://127.0.0.1:1/ui/api/session-files?action=download", false},
      {"https://127.0.0.1:18700/ui/api/session-files?action=download", false},
      {"http://x:y@127.0.0.1:18700/ui/api/session-files?action=download", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(isConversationFile(url, kAgent), want) << url;
}

TEST(FileDrag, SafeNames) {
  // Two kinds of empty are kept apart. Input that is blank or only white space gives no name at
  // all, while input that had characters but loses them all in cleaning, such as "/" or "..",
  // becomes "download". A trailing slash is dropped before the last part is taken, so "dir/" gives
  // "dir".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {".hidden", "hidden"},
      {"...x", "x"},
      {"  spaced name.txt \n", "spaced name.txt"},
      {"bad\x01name\x7f.txt", "badname.txt"},
      {"tab\tin", "tabin"},
      {"zero\u200Bwidth\u202Eflip.txt", "zerowidthflip.txt"},
      {"a:b.txt", "ab.txt"},
      {"dir/", "dir"},
      {"/", "download"},
      {"..", "download"},
      {"\x01\x02", "download"},
      {"   ", std::nullopt},
      {"\n\t", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileName(in), want) << in;

  // The limit of 180 counts bytes, not characters, which the next cases depend on.
  EXPECT_EQ(BrowserDownloads::filename(std::string(300, 'x')).size(), 180u);
  // Two-byte letters: never half a character.
  std::string hebrew;
  // 150 letters make 300 bytes; 90 whole letters fill the 180 exactly.
  for (int i = 0; i < 150; ++i) hebrew += "ש";
  auto cut = BrowserDownloads::filename(hebrew);
  EXPECT_EQ(cut.size(), 180u);
  // An accent stays with its letter: "e" + U+0301 is one character of three bytes.
  std::string accented;
  // 70 accented letters are 210 bytes, of which 60 fit.
  for (int i = 0; i < 70; ++i) accented += "e\u0301";
  EXPECT_EQ(BrowserDownloads::filename(accented).size(), 180u);
  // 179 + 3 bytes is over the limit. The bare "e" would still fit as byte 180, but it goes
  // together with its accent, leaving 179.
  EXPECT_EQ(BrowserDownloads::filename(std::string(179, 'x') + "e\u0301").size(), 179u);
  // 10 KB names are cut like any other.
  EXPECT_EQ(fileName(std::string(10240, 'a') + ".txt")->size(), 180u);
}

TEST(FileDrag, Arming) {
  FileDragArming arming;
  // Times are handed in, so the test moves from 4.9 to 6 seconds without waiting.
  auto t0 = std::chrono::steady_clock::now();
  const std::string page = "http://127.0.0.1:18700/ui/#/chat/k";
  // The name carries folders on purpose: arming must clean it, so "a/b/c.txt" is held as "c.txt".
  const std::string body = R"({"url":")" + kFile + R"(","name":"a/b/c.txt"})";

  arming.message(body, page, true, t0);
  EXPECT_FALSE(arming.armed()) << "no agent yet";

  arming.setAgentURL(std::string(kAgent));
  arming.message(body, page, true, t0);
  ASSERT_TRUE(arming.armed());
  EXPECT_EQ(arming.armed()->name, "c.txt");
  // 4.9 seconds after the message is still in time; 6 seconds, tried below, is too late.
  auto started = arming.beginIfArmed(t0 + 4900ms);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->url, kFile);
  EXPECT_FALSE(arming.beginIfArmed(t0 + 4900ms)) << "one drag per arming";

  // Held still for too long: the page gets the drag, and the arming waits for a mouse-up.
  arming.message(body, page, true, t0);
  // Coming too late doesn't clear the arming, unlike a begin that succeeds.
  EXPECT_FALSE(arming.beginIfArmed(t0 + 6s));
  EXPECT_TRUE(arming.armed());
  arming.mouseUp();
  // One second would be well in time, so only the mouse-up can account for this refusal.
  EXPECT_FALSE(arming.beginIfArmed(t0 + 1s));

  // A mouse-up, a new agent or any later message clears an arming.
  arming.message(body, page, true, t0);
  // Setting the same address again clears the arming too; it needn't differ.
  arming.setAgentURL(std::string(kAgent));
  EXPECT_FALSE(arming.armed());
  arming.message(body, page, true, t0);
  // Valid JSON but not an object: it arms nothing, and the earlier arming is dropped all the same.
  arming.message("[]", page, true, t0);
  EXPECT_FALSE(arming.armed());

  // Pairs of message body and page. The first three have a good body on a wrong page; the rest
  // have the right page with a body that is no object, lacks a usable name, or has an address that
  // isn't a conversation file of this agent.
  const std::pair<std::string, std::string> refused[] = {
      {body, "http://127.0.0.2:18700/ui/"},
      {body, "http://127.0.0.1:18700/elsewhere"},
      {body, "about:blank"},
      {"[1]", page},
      {"\"text\"", page},
      {"not json", page},
      {R"({"url":")" + kFile + R"("})", page},
      {R"({"url":")" + kFile + R"(","name":7})", page},
      {R"({"url":")" + kFile + R"(","name":"   "})", page},
      {R"({"url":5,"name":"a"})", page},
      {R"({"url":"nonsense","name":"a"})", page},
      {R"({"url":"http://127.0.0.9:18700/ui/api/session-files?action=download","name":"a"})", page},
      {R"({"url":"http://127.0.0.1:18700/ui/api/other?action=download","name":"a"})", page},
      {R"({"url":"http://127.0.0.1:18700/ui/api/session-files?action=rm","name":"a"})", page},
      {R"({"url":"http://u:p@127.0.0.1:18700/ui/api/session-files?action=download","name":"a"})", page},
  };
  for (const auto& [b, p] : refused) {
    arming.message(b, p, true, t0);
    EXPECT_FALSE(arming.armed()) << b << " on " << p;
  }
  arming.message(body, page, false, t0);
  EXPECT_FALSE(arming.armed()) << "button not held";
  // The raw string leaves the escapes to the JSON parser, so the name really holds the characters
  // 1 and 0. The zero must be removed without ending the name there, or ".txt" would be lost.
  arming.message(R"({"url":")" + kFile + R"(","name":"bad\u0001\u0000.txt"})", page, true, t0);
  ASSERT_TRUE(arming.armed());
  EXPECT_EQ(arming.armed()->name, "bad.txt");
}

TEST(FileDrag, Replies) {
  const std::string zip = "http://127.0.0.1:18700/ui/api/session-files?path=d&action=archive";
  struct Case {
    int status;
    std::optional<std::string_view> final;
    std::optional<std::string_view> cd;
    bool ok;
  };
  // All three must hold: status 200, a final address that is still a conversation file on the same
  // agent, and a disposition of attachment. The disposition is read without regard to case or
  // leading blanks and needs no file name. The zip row shows that the final address may differ
  // from the one asked for.
  const Case cases[] = {
      {200, kFile, "attachment; filename=\"a.txt\"", true},
      {200, kFile, " \tATTACHMENT", true},
      {200, zip, "attachment; filename=d.zip", true},
      {200, kFile, "inline", false},
      {200, kFile, std::nullopt, false},
      {401, kFile, "attachment", false},
      {302, kFile, "attachment", false},
      {200, "http://127.0.0.1:18700/ui/login", "attachment", false},
      {200, "http://127.0.0.2:18700/ui/api/session-files?action=download", "attachment", false},
      {200, std::nullopt, "attachment", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDragReplyAccepted(c.status, c.final, kFile, c.cd), c.ok)
        << c.status << " " << c.final.value_or("(none)") << " " << c.cd.value_or("(none)");
  }
  EXPECT_EQ(dragReplyError(401),
            "The agent did not return a downloadable file (HTTP 401). Check your sign-in and try again.");
  EXPECT_EQ(dragReplyError(0), "The agent did not return a downloadable file (HTTP 0). Check your sign-in and try again.");
}

// Points TMPDIR at a folder of the test's own, so the private folders land where they can be
// counted. Members are destroyed in reverse order, so env_ goes before the folder it names.
class DownloadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmp_.path()); }
  // Looks only at direct entries of the temporary folder, which is enough because private folders
  // are made right below it.
  size_t folders(std::string_view prefix) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    }
    return n;
  }
  kelto::testing::TempDir tmp_;
  kelto::testing::ScopedEnv env_;
};

TEST_F(DownloadFilesTest, PrivateFoldersAndPlacingAFile) {
  ::umask(022);
  auto dir = makePrivateFolder(kDragFolderPrefix);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(dir->starts_with(tmp_.path() + "/kelto-drag-")) << *dir;
  // One slash, the 11 characters of "kelto-drag-", then 36 that follow the prefix.
  EXPECT_EQ(dir->size(), tmp_.path().size() + 1 + 11 + 36);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits. Under the umask set above, an ordinary folder would get
  // 0755, so 0700 has to come from makePrivateFolder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  writeTestFile(*dir + "/download", "the agent's bytes");
  ::chmod((*dir + "/download").c_str(), 0644);
  // The source was just made readable to all with 0644; the placed file must come out as 0600.
  auto placed = placeDraggedFile(*dir + "/download", *dir, "c.txt", kFile);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(*placed, *dir + "/c.txt");
  EXPECT_EQ(readTestFile(*placed), "the agent's bytes");
  ASSERT_EQ(::stat(placed->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(*dir + "/download"));
  char origin[512] = {};
  // Returns a length and writes no terminator, hence the string built from n below; a negative n
  // means failure.
  ssize_t n = ::getxattr(placed->c_str(), "user.xdg.origin.url", origin, sizeof origin - 1);
  if (n >= 0) {
    EXPECT_EQ(std::string(origin, static_cast<size_t>(n)), kFile);
  } else {
    EXPECT_EQ(errno, ENOTSUP) << "only a file system without extended attributes may skip the mark";
  }
  // The name "download" is the file itself.
  writeTestFile(*dir + "/download", "x");
  // Source and target are the same path here, and the file has to survive that. A failure turns
  // into "", which cannot equal the path.
  EXPECT_EQ(placeDraggedFile(*dir + "/download", *dir, "download", kFile).value_or(""), *dir + "/download");
  EXPECT_FALSE(placeDraggedFile(*dir + "/gone", *dir, "c.txt", kFile));

  removeFolder(*dir);
  // The folder still held c.txt and download, so a count of zero shows that it was removed with
  // its contents.
  EXPECT_EQ(folders("kelto-drag-"), 0u);
  // Made below a temporary folder that does not exist yet.
  env_.set("TMPDIR", tmp_.file("a/b"));
  auto deep = makePrivateFolder(kDownloadFolderPrefix);
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(*deep));
}

TEST_F(DownloadFilesTest, MovingReplacesAndCrossesFileSystems) {
  writeTestFile(tmp_.file("new"), "new bytes");
  writeTestFile(tmp_.file("old"), "old bytes");
  ASSERT_TRUE(moveIntoPlace(tmp_.file("new"), tmp_.file("old")));
  EXPECT_EQ(readTestFile(tmp_.file("old")), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("new")));
  // A move that fails for want of a source must leave the existing target as it was, which the
  // read below checks.
  auto missing = moveIntoPlace(tmp_.file("none"), tmp_.file("old"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(readTestFile(tmp_.file("old")), "new bytes");
  std::filesystem::create_directories(tmp_.file("dir/sub"));
  writeTestFile(tmp_.file("f"), "f");
  EXPECT_FALSE(moveIntoPlace(tmp_.file("f"), tmp_.file("dir"))) << "a folder is never replaced";

  // /dev/shm is a file system of its own here; the move then copies and removes.
  struct statfs a {}, b {};
  // Equal file system ids mean that a plain rename would do and the copying path would go
  // untested, so the test is skipped, as it is when either folder can't be queried.
  if (::statfs("/dev/shm", &a) != 0 || ::statfs(tmp_.path().c_str(), &b) != 0 ||
      std::memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) == 0) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // The process id keeps runs at the same time from sharing a file. It lies outside tmp_, so the
  // move itself has to take it away, as the last check confirms.
  std::string shm = "/dev/shm/kelto-move-test-" + std::to_string(::getpid());
  writeTestFile(shm, "across");
  auto st = moveIntoPlace(shm, tmp_.file("old"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readTestFile(tmp_.file("old")), "across");
  EXPECT_FALSE(std::filesystem::exists(shm));
}

}  // namespace
}  // namespace keltomac
