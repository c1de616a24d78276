// Memory folders: the scope of a conversation, the path rules and the link guard, the listing
// order, the prompt and memory_read texts, and the daily notes of the runtime context.
#include "knowledge/tool_memory_scope.hpp"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "memory_folder_fixture.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "turns/runtime_context.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::MemoryFolderTest;
using testing::writeTestFile;

// The fixed start of the refusal. It stops just before the quoted path, so each case adds its own
// path in quotes and the closing bracket.
constexpr std::string_view kOnlyNotes = "only MEMORY.md and memory/<file> are accessible from memory tools (got ";

class MemoryScopeDBTest : public testing::ProjectDBTest {};

TEST_F(MemoryScopeDBTest, ConversationsResolveToTheirProjectOrTheirOwnFolder) {
  Config c = *config();
  c.workspaceDir = dir_.file("ws");
  publishConfig(c);
  const std::string scopes = dir_.path() + "/memory-scopes/";
  EXPECT_EQ(memoryRootForSession(""), dir_.file("ws"));
  // The folder name is the first 32 hex digits of the hash. The "session:" and "project:" prefixes
  // keep a conversation and a project with the same id text from sharing a folder.
  EXPECT_EQ(memoryRootForSession("s1"), scopes + sha256Hex("session:s1").substr(0, 32));
  EXPECT_EQ(memoryRootForScope("session:s1").size(), scopes.size() + 32);
  EXPECT_NE(memoryRootForSession("s1"), memoryRootForSession("s2"));
  EXPECT_FALSE(fs::exists(scopes)) << "a lookup creates nothing";
  EXPECT_EQ(memorySourceHeader("s1"), "Source: conversation; conversation s1.");
  EXPECT_EQ(memorySourceHeader(""), "Source: conversation; conversation .");

  const std::string project = saveNamed("Ops team");
  assign("s1", project);
  assign("s2", project);
  // A key may contain a line break. The assignment is found under the exact key, but the header
  // shows a space instead, so it stays on one line.
  assign("a\nb", project);
  // The folder depends on the project's id, and its name appears only in the header. Both
  // conversations therefore share one folder, different from the one s1 had before.
  EXPECT_EQ(memoryRootForSession("s1"), scopes + sha256Hex("project:" + project).substr(0, 32));
  EXPECT_EQ(memoryRootForSession("s2"), memoryRootForSession("s1"));
  EXPECT_EQ(memorySourceHeader("a\nb"), "Source: project Ops team; conversation a b.");

  // A project that no longer exists leaves the conversation its own folder.
  assign("s3", "gone");
  EXPECT_EQ(memoryRootForSession("s3"), scopes + sha256Hex("session:s3").substr(0, 32));
  EXPECT_EQ(memorySourceHeader("s3"), "Source: conversation; conversation s3.");
}

TEST_F(MemoryFolderTest, PathRulesAndTheirRefusals) {
  // A bare date, with or without a suffix, gains the folder and the extension, while another bare
  // name needs .md already: "ideas.md" passes and "notes" does not. Paths are tidied before they
  // are judged, so "./" is quoted as ".". Any ".." is refused, even inside a name like "a..b.md",
  // and "Memory/" fails because case matters.
  struct Case {
    const char* path;
    std::string want;  // the relative path, or the error text
  } cases[] = {
      {"2026-05-24", "memory/2026-05-24.md"},
      {"2026-05-24-trip", "memory/2026-05-24-trip.md"},
      {"ideas.md", "memory/ideas.md"},
      {"  ./MEMORY.md ", "MEMORY.md"},
      {"MEMORY.md/", "MEMORY.md"},
      {"memory/sub/x.md", "memory/sub/x.md"},
      {"memory//./x.md", "memory/x.md"},
      {"", "path is required"},
      {"notes", std::string(kOnlyNotes) + "\"notes\")"},
      {"./", std::string(kOnlyNotes) + "\".\")"},
      {"Memory/x.md", std::string(kOnlyNotes) + "\"Memory/x.md\")"},
      {"memory", std::string(kOnlyNotes) + "\"memory\")"},
      {"2026-5-24", std::string(kOnlyNotes) + "\"2026-5-24\")"},
      {"memory/a..b.md", "parent-directory traversal is not allowed"},
      {"../MEMORY.md", "parent-directory traversal is not allowed"},
      {"/etc/passwd", "absolute paths are not allowed; use MEMORY.md or memory/<file>"},
  };
  for (const auto& tc : cases) {
    auto got = resolveMemoryPathAt(root_, tc.path);
    // One column serves both outcomes: the relative path on success and the error text otherwise.
    EXPECT_EQ(got ? got->rel : got.error().text(), tc.want) << tc.path;
    if (got) {
      EXPECT_EQ(got->abs, root_ + "/" + got->rel) << tc.path;
    }
  }
}

TEST_F(MemoryFolderTest, GuardRefusesLinksOnTheWayAndPassesMissingEntries) {
  testing::TempDir outside;
  writeTestFile(outside.file("x.md"), "outside");
  // Missing folders must pass, because the first append to a new scope has yet to create them.
  EXPECT_TRUE(checkMemoryPath(root_, root_ + "/memory/not/yet/there.md"));
  EXPECT_TRUE(checkMemoryPath(root_, root_));

  // The target exists and is readable, so the refusal is due to the link itself and not to a
  // broken one.
  fs::create_symlink(outside.file("x.md"), root_ + "/memory/link.md");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {root_ + "/memory/link.md", "memory paths must not be symbolic links"},
      {outside.file("x.md"), "memory path is outside its scope"},
      {"relative/MEMORY.md", "memory path is outside its scope"},
  };
  for (const auto& tc : cases) {
    auto st = checkMemoryPath(root_, tc.path);
    EXPECT_EQ(st ? "" : st.error().text(), tc.want) << tc.path;
  }
  // Resolving a path includes the guard, so a caller that resolves first gets the same refusal as
  // from a direct check.
  auto viaLink = resolveMemoryPathAt(root_, "memory/link.md");
  EXPECT_EQ(viaLink ? "" : viaLink.error().text(), "memory paths must not be symbolic links");

  // Another lstat failure comes back unchanged.
  note("MEMORY.md", "x");
  // MEMORY.md is a regular file, so looking below it fails with "Not a directory". Only a missing
  // entry counts as harmless; this error must not be taken for one.
  auto notDir = checkMemoryPath(root_, root_ + "/MEMORY.md/x");
  EXPECT_EQ(notDir ? "" : notDir.error().text(), "lstat " + root_ + "/MEMORY.md/x: Not a directory");

  // A folder that is itself a link refuses every path, even one that does not exist yet.
  const std::string linked = dir_.file("linked");
  fs::create_directory_symlink(outside.path(), linked);
  // The linked folder holds no MEMORY.md, so nothing but the check of the root itself can refuse
  // this path.
  auto refused = resolveMemoryPathAt(linked, "MEMORY.md");
  EXPECT_EQ(refused ? "" : refused.error().text(), "memory paths must not be symbolic links");
}

TEST_F(MemoryFolderTest, ListingPutsMainFirstThenNewestNotesAndLeavesTheRestOut) {
  // A folder that does not exist lists as empty and is not an error.
  EXPECT_TRUE(listMemoryFilesAt(dir_.file("none")).empty());
  note("memory/a.md", "a");
  note("memory/b.md", "b");
  note("memory/c.md", "c");
  note("memory/notes.MD", "upper");
  fs::create_directories(root_ + "/memory/sub");
  note("memory/sub/x.md", "nested");
  note("memory/plain.txt", "text");
  testing::TempDir outside;
  writeTestFile(outside.file("o.md"), "o");
  fs::create_symlink(outside.file("o.md"), root_ + "/memory/out.md");
  // Files written one after another can get times too close to tell apart, so the times are set by
  // hand.
  const auto at = [&](const char* name, int seconds) {
    const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/memory/" + name).c_str(), t, 0), 0);
  };
  at("b.md", 1000);
  at("c.md", 2000);
  at("a.md", 3000);  // changed after b and c
  // The order a, c, b follows the times 3000, 2000, 1000 and not the names. The upper-case
  // extension, the nested note, the text file and the link are absent, although their times are
  // newer than these three.
  EXPECT_EQ(listMemoryFilesAt(root_), (std::vector<std::string>{root_ + "/memory/a.md", root_ + "/memory/c.md",
                                                                root_ + "/memory/b.md"}));
  note("MEMORY.md", "main");
  EXPECT_EQ(listMemoryFilesAt(root_).front(), root_ + "/MEMORY.md");

  // With the notes folder gone, the main file is still listed.
  fs::remove_all(root_ + "/memory");
  EXPECT_EQ(listMemoryFilesAt(root_), std::vector<std::string>{root_ + "/MEMORY.md"});
}

TEST_F(MemoryFolderTest, PromptAndMemoryReadTexts) {
  const std::string key = "s1";
  const std::string scope = memoryRootForSession(key);
  EXPECT_EQ(readPersistedMemoryForSession(key), "") << "no file";
  // The two readers differ when there is nothing to read: the prompt gets an empty string and so
  // no preface, while memory_read answers with a sentence.
  auto none = readScopedMemory(scope);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "No memory notes exist in this scope yet.");

  fs::create_directories(scope);
  // An empty file still counts as memory, so the preface appears, followed by its line break.
  writeTestFile(scope + "/MEMORY.md", "");
  EXPECT_EQ(readPersistedMemoryForSession(key), std::string(kMemoryPromptPreface) + "\n");

  // The text is longer than the prompt limit and has a configured key near its start, so one
  // string tests both redaction and shortening.
  const std::string big = "key " + config()->anthropicKey + "\n" + std::string(9000, 'n');
  writeTestFile(scope + "/MEMORY.md", big);
  const std::string prompt = readPersistedMemoryForSession(key);
  ASSERT_TRUE(prompt.starts_with(std::string(kMemoryPromptPreface) + "\nkey [REDACTED]\n")) << prompt.substr(0, 200);
  // The limit covers the notes together with the shortening marker. The preface and its line break
  // come on top, hence the added 1.
  EXPECT_EQ(prompt.size(), kMemoryPromptPreface.size() + 1 + kMemoryPromptLimit);
  EXPECT_NE(prompt.find("[... output shortened; inspect the original source for omitted detail ...]"),
            std::string::npos);
  auto whole = readScopedMemory(scope);
  ASSERT_TRUE(whole);
  // memory_read also removes the key but does not shorten: 15 characters for the first line plus
  // all 9000.
  EXPECT_EQ(*whole, "key [REDACTED]\n" + std::string(9000, 'n'));

  // The workspace's notes, for calls without a conversation, carry no preface.
  fs::create_directories(config()->workspaceDir);
  writeTestFile(config()->workspaceDir + "/MEMORY.md", "ws notes");
  EXPECT_EQ(readPersistedMemoryForSession(""), "ws notes");

  // A FIFO in place of the file reads as unreadable instead of blocking.
  fs::remove(scope + "/MEMORY.md");
  ASSERT_EQ(::mkfifo((scope + "/MEMORY.md").c_str(), 0600), 0);
  EXPECT_EQ(readPersistedMemoryForSession(key), "");
  // The prompt reader turns the failure into an empty string, while memory_read reports an error.
  // The replaced folder below gives the same split.
  EXPECT_FALSE(readScopedMemory(scope));

  // A scope folder replaced by a link: nothing read, memory_read refused.
  testing::TempDir outside;
  writeTestFile(outside.file("MEMORY.md"), "elsewhere");
  fs::remove_all(scope);
  fs::create_directory_symlink(outside.path(), scope);
  EXPECT_EQ(readPersistedMemoryForSession(key), "");
  auto refused = readScopedMemory(scope);
  EXPECT_EQ(refused ? "" : refused.error().text(), "memory paths must not be symbolic links");
}

TEST_F(MemoryFolderTest, DailyNotesOfTheRuntimeContextPassTheFolderGuard) {
  // The runtime context reaches the memory rules through these callbacks. They are process-wide,
  // so the test clears them at its end to keep them from later tests.
  setRuntimeContextHooks({
      .memoryRoot = [](const std::string& key) { return memoryRootForSession(key); },
      .memoryPathAllowed = [](const std::string& root,
                              const std::string& path) { return checkMemoryPath(root, path).has_value(); },
  });
  const std::string scope = memoryRootForSession("s1");
  fs::create_directories(scope + "/memory");
  writeTestFile(scope + "/memory/2025-03-01.md", "first");
  testing::TempDir outside;
  writeTestFile(outside.file("x.md"), "linked");
  // The link has a proper daily name and a readable target. The exact comparison that follows
  // proves that its text is left out while the real note beside it is still shown.
  fs::create_symlink(outside.file("x.md"), scope + "/memory/2025-03-02.md");
  EXPECT_EQ(scopedDailyMemoryPrompt("s1"), "\n\n## Scoped daily memory: 2025-03-01.md\nfirst");

  // The notes folder itself moved out and linked back.
  fs::rename(scope + "/memory", outside.file("memory"));
  fs::create_directory_symlink(outside.file("memory"), scope + "/memory");
  // The real note moved along and can be read through the link, so the empty result comes from the
  // guard and not from a missing file.
  EXPECT_EQ(scopedDailyMemoryPrompt("s1"), "");
  setRuntimeContextHooks({});
}

}  // namespace
}  // namespace kelto
