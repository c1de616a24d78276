// File helpers: atomic writes, exclusive creation, hard-link publishing, folders and flock locks.
#include "base/files.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Tests the file helpers against a real folder, since modes, renames, hard links and flock are the
// kernel's work. The fixture gives each test a temporary folder of its own; tests build paths in
// it with file() and, after writing, ask tempLeftovers() whether a temporary name stayed behind.
// The lock tests set two handles in this process against each other, and then this process against
// a child running flock.
class FilesTest : public ::testing::Test {
 protected:
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Names in the folder that a failed or finished write must not leave behind.
  std::vector<std::string> tempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      // This prefix has to match the one the file helpers give their temporary names; otherwise
      // the emptiness checks would pass without having looked for the right files.
      if (name.starts_with(".hermes-tmp-")) out.push_back(name);
    }
    return out;
  }

  // Must stay declared before dir_, which is initialised from it: members are built in the order
  // of declaration.
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteAppliesTheModeExactly) {
  struct Case {
    std::optional<mode_t> oldMode;  // nullopt: no file before
    mode_t umaskValue, mode;
  };
  // The first three rows replace a file whose old mode must not carry over; the last two create
  // one. Under umask 077 a plain open asking for 0644 gives 0600, so the mode has to be set apart
  // from the creation.
  const Case cases[] = {
      {0600, 022, 0644},         {0644, 022, 0600},
      {0755, 022, 0600},         {std::nullopt, 077, 0644},  // the umask must not narrow it
      {std::nullopt, 022, 0666},
  };
  for (const Case& c : cases) {
    const std::string path = file("config.json");
    // Each row starts without a file. Removing a missing one succeeds, which the first row relies
    // on.
    ASSERT_TRUE(removeFile(path));
    if (c.oldMode) {
      ASSERT_TRUE(atomicWriteFile(path, "old", *c.oldMode));
    }
    // The umask belongs to the whole process, so the old one is put back right after the write,
    // before an assertion can leave the test.
    mode_t saved = ::umask(c.umaskValue);
    auto st = atomicWriteFile(path, "new content", c.mode);
    ::umask(saved);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(fileMode(path).value_or(0), c.mode) << std::oct << c.mode;
    EXPECT_EQ(readFile(path).value_or(""), "new content");
  }
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNothingBehind) {
  // A missing folder: nothing is created.
  auto missing = atomicWriteFile(file("absent/config.json"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_FALSE(fileExists(file("absent")));

  // The rename fails (a non-empty folder is in the way): the target and the folder stay as they
  // were and the temporary file is gone.
  ASSERT_TRUE(makeDirs(file("target/inner"), 0755));
  auto blocked = atomicWriteFile(file("target"), "x", 0600);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::filesystem::is_directory(file("target/inner")));
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FilesTest, ConcurrentAtomicWritersLeaveOneWholeContent) {
  const std::string path = file("state.json");
  constexpr int kWriters = 6, kRounds = 15;
  constexpr size_t kSize = 64 * 1024;
  // The file has to exist before the reader starts, because a failed read counts as torn too.
  ASSERT_TRUE(atomicWriteFile(path, std::string(kSize, 'a'), 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = readFile(path);
      // Each write repeats a single letter, so another length or one differing character betrays a
      // partial or mixed content. The length is compared before the first character is read, so an
      // empty result is never indexed.
      if (!got || got->size() != kSize || got->find_first_not_of((*got)[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!atomicWriteFile(path, std::string(kSize, static_cast<char>('b' + w)), 0600)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  // The writers are joined first, so the reader runs beside them until the last write is done.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  auto final = readFile(path);
  ASSERT_TRUE(final);
  ASSERT_EQ(final->size(), kSize);
  // The six writers use the letters b to g; an a would mean that none of them had replaced the
  // starting content.
  EXPECT_GE((*final)[0], 'b');
  EXPECT_LT((*final)[0], 'b' + kWriters);
  EXPECT_EQ(final->find_first_not_of((*final)[0]), std::string::npos);
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FilesTest, ExclusiveCreationAndHardLinkPublishNeverReplace) {
  const std::string path = file("note.md");
  ASSERT_TRUE(writeFileExclusive(path, "first", 0640));
  EXPECT_EQ(fileMode(path).value_or(0), 0640u);
  auto again = writeFileExclusive(path, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error()));
  EXPECT_EQ(readFile(path).value_or(""), "first");

  // The temporary file already has its final content and mode, so publishing only has to give it
  // another name. Making a hard link fails when that name is taken, where a rename would replace
  // the file.
  auto tmp = writeTempFile(dir_, "published", 0644);
  ASSERT_TRUE(tmp) << tmp.error().text();
  auto clash = publishByHardLink(*tmp, path);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(isExist(clash.error()));
  EXPECT_EQ(readFile(path).value_or(""), "first");
  EXPECT_TRUE(fileExists(*tmp));  // kept for another try under a new name

  ASSERT_TRUE(publishByHardLink(*tmp, file("note (1).md")));
  EXPECT_EQ(readFile(file("note (1).md")).value_or(""), "published");
  EXPECT_EQ(fileMode(file("note (1).md")).value_or(0), 0644u);
  // A successful publish drops the temporary name; the content lives on under the new one.
  EXPECT_FALSE(fileExists(*tmp));
  EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FilesTest, StaleTempFilesOfTheWriterAreRemovedAndNothingElse) {
  // What a writer killed mid-write leaves: its own temporary name, a partial copy inside.
  auto own = writeTempFile(dir_, "{\"anthropic_key\": \"sk-", 0600);
  ASSERT_TRUE(own) << own.error().text();
  const std::vector<std::string> stale = {".hermes-tmp-0", ".hermes-tmp-4294967295"};
  // Only the prefix followed by a plausible number marks a stale file: 0 and 4294967295, the
  // largest 32-bit value, are removed. No digits, a letter among them (12a), eleven digits, or a
  // name that does not begin with the prefix keeps the file.
  const std::vector<std::string> kept = {"config.json",  "x.hermes-tmp-notes", ".hermes-tmp-notes",
                                         ".hermes-tmp-", ".hermes-tmp-12a",    ".hermes-tmp-12345678901",
                                         ".owner-123",   "hermes-tmp-1"};
  for (const auto& n : stale) ASSERT_TRUE(atomicWriteFile(file(n), "partial", 0600));
  for (const auto& n : kept) ASSERT_TRUE(atomicWriteFile(file(n), "mine", 0600));
  // Folders are neither entered nor removed, even under a matching name.
  ASSERT_TRUE(makeDirs(file("sub"), 0755));
  ASSERT_TRUE(atomicWriteFile(file("sub/.hermes-tmp-7"), "partial", 0600));
  ASSERT_TRUE(makeDirs(file(".hermes-tmp-8"), 0755));

  std::vector<std::string> logs;
  setLogSinkForTesting([&](std::string_view line) { logs.emplace_back(line); });
  ASSERT_TRUE(removeStaleTempFiles(dir_));
  setLogSinkForTesting({});

  EXPECT_FALSE(fileExists(*own));
  for (const auto& n : stale) EXPECT_FALSE(fileExists(file(n))) << n;
  for (const auto& n : kept) EXPECT_EQ(readFile(file(n)).value_or(""), "mine") << n;
  EXPECT_TRUE(fileExists(file("sub/.hermes-tmp-7")));
  EXPECT_TRUE(std::filesystem::is_directory(file(".hermes-tmp-8")));
  // The two fixed names and the one from writeTempFile; the latter's name is not known beforehand,
  // so its line is only counted.
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& n : stale) {
    const std::string line = "[files] removed stale temporary file " + file(n) + "\n";
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      // Comparing the end alone leaves room for anything the logger puts in front of the tag.
      return l.ends_with(line);
    })) << n;
  }

  auto missing = removeStaleTempFiles(file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_F(FilesTest, ReadFileLimited) {
  const std::string path = file("data");
  ASSERT_TRUE(atomicWriteFile(path, std::string(100, 'x'), 0600));
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99. The error then carries the
  // limit, not the size of the file.
  EXPECT_EQ(readFileLimited(path, 100).value_or("").size(), 100u);
  auto over = readFileLimited(path, 99);
  ASSERT_FALSE(over);
  ASSERT_NE(errorAs<FileTooLarge>(over.error()), nullptr);
  EXPECT_EQ(errorAs<FileTooLarge>(over.error())->limit, 99u);
  auto missing = readFileLimited(file("none"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_F(FilesTest, FoldersRemovalAndStat) {
  ASSERT_TRUE(makeDirs(file("a/b/c/"), 0700));
  ASSERT_TRUE(makeDirs(file("a/b"), 0700));  // already there
  auto info = statFile(file("a/b/c"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir);

  ASSERT_TRUE(atomicWriteFile(file("a/f"), "12345", 0600));
  EXPECT_EQ(fileSize(file("a/f")).value_or(0), 5u);
  EXPECT_TRUE(statFile(file("a/f"))->isRegular);
  // a/f is a regular file, so a folder below it cannot be made, and the system's own error number
  // has to reach the caller.
  auto throughFile = makeDirs(file("a/f/g"), 0700);
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(errnoOf(throughFile.error()), ENOTDIR);

  ASSERT_TRUE(removeFile(file("a/f")));
  EXPECT_FALSE(fileExists(file("a/f")));
  EXPECT_TRUE(removeFile(file("a/f")));   // missing is fine
  EXPECT_FALSE(removeFile(file("a/b")));  // a folder is not a file
}

TEST_F(FilesTest, FileLocksConflictWithinOneProcess) {
  const std::string path = file("store.lock");
  // flock ties a lock to the open file description, and each open makes a new one, so two handles
  // in one process conflict as two processes would.
  auto a = FileLock::open(path);
  auto b = FileLock::open(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fileMode(path).value_or(0), 0600u);

  ASSERT_TRUE(a->lockExclusive());
  // The fallback of true makes a failed call fail the test as well, so an error cannot pass for a
  // lock that is merely busy.
  EXPECT_FALSE(b->tryLockExclusive().value_or(true));
  EXPECT_FALSE(b->tryLockShared().value_or(true));
  auto t = withTimeout(Context::background(), 50ms);
  // a keeps its lock all the while, so only the 50 ms deadline can end this wait.
  auto waited = b->lockExclusive(t.ctx, 5ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errorIs(waited.error(), errDeadlineExceeded()));

  ASSERT_TRUE(a->unlock());
  EXPECT_TRUE(b->tryLockShared().value_or(false));
  EXPECT_TRUE(a->tryLockShared().value_or(false));  // shared with shared
  // b still holds its shared lock, which keeps a from turning its own into an exclusive one.
  EXPECT_FALSE(a->tryLockExclusive().value_or(true));

  // Closing releases: once b is gone, a can take it exclusively.
  { FileLock gone = std::move(*b); }
  EXPECT_TRUE(a->tryLockExclusive().value_or(false));
}

TEST_F(FilesTest, FileLocksConflictAcrossProcesses) {
  const std::string path = file("agent.lock");
  auto ours = FileLock::open(path);
  ASSERT_TRUE(ours);

  // flock(1) keeps the lock in its child too, so only a kill of the whole group frees it.
  ProcessOptions holding;
  holding.argv = {"flock", "-x", path, "sleep", "30"};
  auto holder = Process::spawn(holding);
  ASSERT_TRUE(holder) << holder.error().text();
  auto until = std::chrono::steady_clock::now() + 10s;
  bool heldElsewhere = false;
  // The child needs time to start and take the lock. As long as our shared attempt succeeds it has
  // not done so, and we must let go at once, since even a shared lock of ours would keep its
  // exclusive one out.
  while (!heldElsewhere && std::chrono::steady_clock::now() < until) {
    auto got = ours->tryLockShared();
    ASSERT_TRUE(got);
    if (*got) {
      ASSERT_TRUE(ours->unlock());
      std::this_thread::sleep_for(5ms);
    } else {
      heldElsewhere = true;
    }
  }
  ASSERT_TRUE(heldElsewhere) << "flock never took the lock";
  holder->killGroup(SIGKILL);
  ASSERT_TRUE(holder->wait(Context::background()));
  auto t = withTimeout(Context::background(), 10s);
  // This waits rather than tries once: the lock is free only when the last process of the killed
  // group that held it is gone, and wait() above reaps just the direct child.
  ASSERT_TRUE(ours->lockExclusive(t.ctx, 5ms));

  // And the other way round: while we hold it, flock -n gives up with status 1.
  CommandOptions probe;
  // Even a shared request must lose to our exclusive lock. The command true would exit with 0, so
  // the 1 below can only come from flock itself.
  probe.process.argv = {"flock", "-n", "-s", path, "true"};
  auto r = runCommand(t.ctx, std::move(probe));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status.exitCode(), 1);
}

}  // namespace
}  // namespace kelto
