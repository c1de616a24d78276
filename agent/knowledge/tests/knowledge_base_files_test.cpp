// Knowledge attachments: names, limits, sniffing and text, HTML text, the workspace confinement
// of local reads, and content stored once per knowledge base (on the PGlite peer).
#include "knowledge/knowledge_base_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "core/db/driver.hpp"
#include "core/request_context.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::KBFixture;

TEST(KBFile, NamesLimitsAndTypes) {
  const std::string name = "Invalid attachment filename";
  const std::string size = "Attachments must contain 1 byte to 16 MiB";
  const std::string desc = "Attachment descriptions are limited to 4000 bytes";
  const std::string textLimit = "Extracted text exceeds 1 MiB; split this file into smaller documents before importing";
  struct Case {
    const char* what;
    std::string name;
    std::string description;
    std::string content;
    std::string wantError;  // empty: accepted
    std::string wantName = {};
    std::string wantMime = {};
    bool wantText = false;
  };
  const std::string utf8 = "caf\xc3\xa9 notes\n";
  const Case cases[] = {
      {"Windows path", R"(C:\Reports\2026\q1.log)", "", "log line\n", "", "q1.log", "text/plain; charset=utf-8", true},
      {"255-byte name", std::string(251, 'n') + ".txt", "", "x", "", std::string(251, 'n') + ".txt", "", true},
      {"256-byte name", std::string(252, 'n') + ".txt", "", "x", name},
      {"dot", "dir/.", "", "x", name},
      {"empty last element", "dir/", "", "x", name},
      {"NUL in name", std::string("a\0b", 3), "", "x", name},
      {"CR in name", "a\rb", "", "x", name},
      {"LF in name", "a\nb", "", "x", name},
      {"empty content", "a.txt", "", "", size},
      {"over 16 MiB", "a.bin", "", std::string((16u << 20) + 1, 'x'), size},
      {"description of 4000 bytes", "a.txt", std::string(4000, 'd'), "x", "", "a.txt", "", true},
      {"description of 4001 bytes", "a.txt", std::string(4001, 'd'), "x", desc},
      // A control byte (backspace overstrike) makes a text sniff as binary: the extension list decides.
      {"upper-case .MD", "README.MD", "", "b\bbold " + utf8, "", "README.MD", "text/plain; charset=utf-8", true},
      {"overstruck .log", "build.log", "", "b\bbold\n", "", "build.log", "text/plain; charset=utf-8", true},
      {"overstruck .txt", "build.txt", "", "b\bbold\n", "", "build.txt", "application/octet-stream", false},
      {"UTF-8 .json", "data.json", "", "{\"a\":\"\xc3\xa9\"}", "", "data.json", "text/plain; charset=utf-8", true},
      {"one NUL byte", "notes.txt", "", std::string("text\0more", 9), "", "notes.txt", "application/octet-stream", false},
      {"binary", "pic.png", "", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "", "pic.png", "image/png", false},
      {"HTML by sniffing", "page", "", "<!DOCTYPE html><p>Hi</p>", "", "page", "text/html; charset=utf-8", true},
      {"text over 1 MiB", "big.txt", "", std::string((1u << 20) + 1, 't'), textLimit},
      {"HTML with over 1 MiB of text", "big.html", "", "<p>" + std::string((1u << 20) + 1, 't') + "</p>", textLimit},
  };
  for (const Case& c : cases) {
    auto a = kbFile(c.name, c.description, c.content);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(a.has_value()) << c.what;
      EXPECT_EQ(a.error().text(), c.wantError) << c.what;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.what << ": " << a.error().text();
    EXPECT_EQ(a->name, c.wantName) << c.what;
    if (!c.wantMime.empty()) {
      EXPECT_EQ(a->mime, c.wantMime) << c.what;
    }
    EXPECT_EQ(!a->text.empty(), c.wantText) << c.what;
    EXPECT_EQ(a->size, static_cast<std::int64_t>(c.content.size())) << c.what;
    EXPECT_EQ(a->sha256, kbHashBytes(c.content)) << c.what;
    EXPECT_EQ(a->sha256.size(), 64u);
  }
  EXPECT_NE(kbFile("a.txt", "", "x")->id, kbFile("a.txt", "", "x")->id);
}

TEST(KBHTMLText, SkipsCodeAndEndsBlocksWithLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>T</title><style>p{color:red}</style><script>alert(1)</script></head>"
       "<body><h1>Head</h1><p>One   two\tthree</p><noscript>no</noscript><template><p>tpl</p></template>"
       "<svg><text>vector</text></svg><canvas>c</canvas><iframe>f</iframe><object>o</object></body></html>",
       "T Head\nOne two three"},
      {"<h2>a</h2><h3>b</h3><h4>c</h4><h5>d</h5><h6>e</h6>", "a\nb\nc\nd e"},
      {"<ul><li>first</li><li>second</li></ul>", "first\nsecond"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"<div>x<br>y</div><pre>  code  </pre><article>art</article><section>sec</section>",
       "x\ny\ncode\nart\nsec"},
      {"<p>&amp; &lt;tag&gt;</p><!-- comment --><p>\n\n</p>", "& <tag>"},
      {"<span>inline</span> <b>bold</b>", "inline bold"},
  };
  for (const auto& [html, want] : cases) {
    auto text = kbHTMLText(html);
    ASSERT_TRUE(text.has_value()) << html;
    EXPECT_EQ(*text, want) << html;
  }
}

// Reads with the agent workspace as every conversation's folder (managed mode).
class KBReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = defaultConfig();
    cfg.standalone = false;
    cfg.workspaceDir = ws.path();
    publishConfig(cfg);
  }
  void TearDown() override { publishConfig(defaultConfig()); }

  Result<KBLocalFile> read(const std::string& path) { return kbReadFile(Context::background(), path); }

  testing::TempDir ws;
  testing::TempDir outside;
};

TEST_F(KBReadFileTest, ConfinesPathsToTheWorkspace) {
  testing::writeTestFile(ws.file("notes.md"), "inside");
  std::filesystem::create_directories(ws.file("sub"));
  testing::writeTestFile(ws.file("sub/deep.txt"), "deep");
  testing::writeTestFile(outside.file("secret.key"), "key material");
  std::filesystem::create_symlink(ws.file("sub/deep.txt"), ws.file("link-in"));
  std::filesystem::create_symlink(outside.file("secret.key"), ws.file("link-out"));
  std::filesystem::create_symlink(outside.path(), ws.file("dir-out"));
  ASSERT_EQ(::mkfifo(ws.file("pipe").c_str(), 0600), 0);
  {  // sparse: over the limit without writing it
    const int fd = ::open(ws.file("huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (16 << 20) + 1), 0);
    ::close(fd);
  }
  const std::string outsideText = "Choose a file inside this conversation's workspace";
  const std::string notRegular = "Choose a regular file of at most 16 MiB";
  struct Case {
    std::string path;
    std::string wantName;  // empty: refused with wantError
    std::string wantBytes;
    std::string wantError = {};
  };
  const Case cases[] = {
      {"notes.md", "notes.md", "inside"},
      {ws.file("sub/deep.txt"), "deep.txt", "deep"},
      {"sub/../notes.md", "notes.md", "inside"},
      {"link-in", "link-in", "deep"},  // a link that stays inside is followed; the name is the one given
      {"link-out", "", "", outsideText},
      {"dir-out/secret.key", "", "", outsideText},
      {outside.file("secret.key"), "", "", outsideText},
      {"/etc/hostname", "", "", outsideText},
      {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.key", "", "", outsideText},
      {"", "", "", notRegular},
      {"sub", "", "", notRegular},
      {"pipe", "", "", notRegular},
      {"huge.bin", "", "", notRegular},
  };
  for (const Case& c : cases) {
    auto got = read(c.path);
    if (c.wantName.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().text(), c.wantError) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->name, c.wantName) << c.path;
    EXPECT_EQ(got->bytes, c.wantBytes) << c.path;
  }
  auto missing = read("absent.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().text();
}

// A file that says it is small and then yields more than 16 MiB, as one that grows while it is
// read: the kernel's page map of this process reports size 0.
TEST(KBReadFileGrowing, MoreThanTheLimitArrivingIsRefused) {
  Config cfg = defaultConfig();
  cfg.standalone = false;
  cfg.workspaceDir = "/proc/" + std::to_string(::getpid());
  publishConfig(cfg);
  auto got = kbReadFile(Context::background(), "pagemap");
  publishConfig(defaultConfig());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "File exceeds 16 MiB");
}

class KBAttachTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("P", "s1");
  }

  // Saves a page and attaches content to it in one transaction; the page as written.
  Result<KBPage> attachTo(const std::string& pageID, const std::string& key, const std::string& content) {
    std::optional<KBPage> out;
    Status st = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
      const Context bg = Context::background();
      KBPage page;
      if (pageID.empty()) {
        page = TRY(kbSave(bg, tx, scope.kb, "user:s1",
                          {.kind = "page", .key = key, .title = key, .content = "About " + key, .source = "s",
                           .sourceDate = "2026-01-01", .reason = "r"}))
                   .page;
      } else {
        page = TRY(kbRead(bg, tx, scope.kb, pageID, 0));
      }
      KBAttachment a = TRY(kbFile("report.log", "the report", content));
      TRY(kbAttach(bg, tx, page, content, "user:s1", "attach", a));
      out = page;
      return {};
    });
    if (!st) return fail(st.error());
    return *out;
  }
};

TEST_F(KBAttachTest, SameContentIsStoredOnceAndNotAttachedTwice) {
  auto first = attachTo("", "one", "log content");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->attachments.size(), 1u);
  EXPECT_EQ(first->version, 2);
  auto again = attachTo(first->id, "", "log content");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->version, 2);  // no new version
  auto second = attachTo("", "two", "log content");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->attachments[0].id, first->attachments[0].id);
  EXPECT_EQ(sql("SELECT count(*) FROM kb_blobs"), "1");
  EXPECT_EQ(sql("SELECT encode(content, 'escape') FROM kb_blobs"), "log content");
  // A failure after the blob insert leaves no half-stored attachment.
  Status st = inKB("s1", [&](DBDriverConn& tx, const KBScope& scope) -> Status {
    KBPage page = TRY(kbRead(Context::background(), tx, scope.kb, first->id, 0));
    KBAttachment a = TRY(kbFile("other.bin", "", "other bytes"));
    return kbAttach(Context::background(), tx, page, "other bytes", "user:s1", "", a);  // no reason
  });
  EXPECT_EQ(st.error().text(), "A change reason is required (up to 2000 bytes)");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_blobs"), "1");
}

}  // namespace
}  // namespace kelto
