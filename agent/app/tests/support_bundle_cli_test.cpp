// The support-bundle command line run in-process: help and option errors, the destination and
// password rules, the configuration reader, and whole exports of a small data folder.
#include <cstdio>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::TempDir;
using testing::writeTestFile;

// Calls the support-bundle command in-process with temporary files in place of stdin, stdout and
// stderr, then checks the exit code and the text on both streams. The fixture builds a small data
// folder named "agent" with a configuration, a log and a one-table database. Bundles are written
// beside that folder, so leftovers() can show what a run left behind. The password and
// configuration readers are also called directly, to reach their error texts.
struct BundleRun {
  int code;
  std::string out, err;
};

// The command leaves the stream at its end, so it is rewound first. The stream is closed here, so
// it can be drained once.
std::string drainBundleFile(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Rewinding flushes the written text and puts the reader at its start. The caller closes the
// stream.
std::FILE* bundleInput(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

// The input is closed here, the two outputs by drainBundleFile. An empty input reads as end of
// file at once.
BundleRun runBundle(const std::vector<std::string>& args, const std::string& in = "") {
  std::FILE* i = bundleInput(in);
  std::FILE* o = std::tmpfile();
  std::FILE* e = std::tmpfile();
  int code = runSupportBundleCLI(args, i, o, e);
  std::fclose(i);
  return {code, drainBundleFile(o), drainBundleFile(e)};
}

class SupportBundleCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("agent");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    // The token also stands in the log below, and workspace_dir is relative, so that the
    // configuration test can see it resolved.
    writeTestFile(data + "/config.json", R"({"telegram_token":"tg-secret-1234","workspace_dir":"ws"})");
    writeTestFile(data + "/agent.log", "token tg-secret-1234\n");
    auto db = openSQLiteDatabase(data + "/agent.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec(Context(), "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)"));
    // Closed before a test starts, so that the export does not meet a connection still held by the
    // fixture.
    ASSERT_TRUE((*db)->close());
  }
  // Lists what lies beside the data folder, each name followed by a space: one bundle gives
  // "out.zip ". Directory order is unspecified, so an exact comparison suits at most one entry.
  std::string leftovers() {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n != "agent") names += n + " ";
    }
    return names;
  }

  TempDir dir;
  std::string data;
};

TEST_F(SupportBundleCLITest, HelpAndOptionErrors) {
  // The same usage text appears three ways: on stderr with code 2 when no command is given, on
  // stdout with 0 for help, and on stderr with 0 for export --help.
  BundleRun none = runBundle({});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.err.starts_with("Usage:\n")) << none.err;
  EXPECT_TRUE(none.err.ends_with("2 invalid options, 130 interruption.\n"));
  EXPECT_EQ(none.out, "");

  BundleRun help = runBundle({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, none.err);

  BundleRun flagHelp = runBundle({"export", "--help"});
  EXPECT_EQ(flagHelp.code, 0);
  EXPECT_EQ(flagHelp.err, none.err);

  BundleRun frob = runBundle({"frob"});
  EXPECT_EQ(frob.code, 2);
  EXPECT_EQ(frob.err, "Use support-bundle export; see support-bundle --help.\n");

  // Two different mistakes share one message: a piped password without encryption, and a surplus
  // argument after the options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export", "--password-stdin"}, {"export", "-o", "x.zip", "extra"}}) {
    BundleRun bad = runBundle(args);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err,
              "Unexpected arguments, or --password-stdin without --encrypt. See support-bundle --help.\n");
  }
  BundleRun unknown = runBundle({"export", "--frob"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("--include-workspace"), std::string::npos);
}

TEST_F(SupportBundleCLITest, ExistingOrDanglingDestinationIsRefused) {
  writeTestFile(dir.file("taken.zip"), "");
  // The link's target does not exist, so a check that follows links would find nothing there. The
  // link itself has to count as taken.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling.zip").c_str()), 0);
  for (const char* name : {"taken.zip", "dangling.zip"}) {
    BundleRun r = runBundle({"export", "--data-dir", data, "-o", dir.file(name)});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.err, "Destination already exists or cannot be checked; choose a new file.\n");
  }
}

TEST_F(SupportBundleCLITest, PipedPasswordRules) {
  // The cases sit at the limits: 11 characters fail, 12 pass once the line ending is removed, and
  // 1025 bytes are one too many. A second line, spaces alone and invalid UTF-8 are refused as
  // well.
  const std::pair<std::string, bool> cases[] = {
      {"elevenchars", false},
      {"twelve chars\n", true},
      {"twelve chars\r\n", true},
      {std::string(1025, 'a'), false},
      {"first line ok\nsecond", false},
      {"            ", false},
      {"\u05e9\u05dc\u05d5\u05dd\u05e9\u05dc\u05d5\u05dd\u05e9\u05dc\u05d5\u05dd",
       true},  // 12 letters, 24 bytes
      {"\xff\xfe invalid utf8 here", false},
  };
  for (const auto& [text, ok] : cases) {
    std::FILE* in = bundleInput(text);
    std::FILE* err = std::tmpfile();
    auto p = supportCLIPassword(Context(), in, err, true);
    std::fclose(in);
    std::fclose(err);
    EXPECT_EQ(p.has_value(), ok) << text.substr(0, 40);
    // error() may be called only when there is no value, so an unexpected success is reported by
    // the line above and skipped here.
    if (!ok && !p) {
      EXPECT_EQ(p.error().text(),
                "use a one-line password of at least 12 characters and at most 1024 UTF-8 bytes");
    }
  }
  std::FILE* in = bundleInput("");
  std::FILE* err = std::tmpfile();
  // With false the password would be asked for interactively, and a temporary file is no terminal.
  // The error has to point to the piped form.
  auto prompt = supportCLIPassword(Context(), in, err, false);
  std::fclose(in);
  std::fclose(err);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().text(),
            "no interactive terminal; use --encrypt --password-stdin and pipe the password on stdin");
}

TEST_F(SupportBundleCLITest, ConfigurationReader) {
  auto cfg = supportCLIConfig(data);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->workspaceDir, data + "/ws");
  EXPECT_EQ(cfg->telegramToken, "tg-secret-1234");
  EXPECT_EQ(cfg->dataDir, data);

  // Valid JSON followed by a second object, valid JSON of the wrong type, and text that is cut
  // off. For the last one the parser's own detail follows the prefix, hence the starts_with below.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"a":1} {"b":2})", "config.json must contain one JSON object"},
      {"[1,2]", "config.json must contain a JSON object"},
      {R"({"a":)", "config.json is not a valid configuration: "},
  };
  for (auto [text, want] : bad) {
    writeTestFile(data + "/config.json", text);
    auto r = supportCLIConfig(data);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  }
  // Relies on the cut-off configuration that the loop wrote last. An unreadable agent ends with
  // code 1, while option errors end with 2.
  BundleRun two = runBundle({"export", "--data-dir", data, "-o", dir.file("x.zip")});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err,
            "Cannot read the selected agent: config.json is not a valid configuration: unexpected EOF\n");
}

TEST_F(SupportBundleCLITest, ExportPrintsOnlyThePathAndLeavesNoTemporaryFolder) {
  BundleRun r = runBundle({"export", "--data-dir", data, "-o", dir.file("out.zip")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Progress goes to stderr, so a script can take stdout as the path of the bundle.
  EXPECT_EQ(r.out, dir.file("out.zip") + "\n");
  EXPECT_TRUE(r.err.starts_with("Preparing support bundle\u2026\n  0 files \u00b7 0.0 MiB prepared\n"))
      << r.err;
  EXPECT_NE(r.err.find(" omitted (see manifest.json).\n"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("Preparing")) << r.err;
  EXPECT_EQ(leftovers(), "out.zip ");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("out.zip").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  BundleRun enc = runBundle(
      {"export", "--data-dir", data, "--encrypt", "--password-stdin", "-o", dir.file("out.zip.age")},
      "correct horse battery\n");
  ASSERT_EQ(enc.code, 0) << enc.err;
  // These 22 characters are the first line of the age file format, newline included, so the file
  // holds an encrypted bundle and not a plain zip.
  EXPECT_EQ(testing::readTestFile(dir.file("out.zip.age")).substr(0, 22), "age-encryption.org/v1\n");
}

TEST_F(SupportBundleCLITest, InterruptWhileWaitingForThePassword) {
  // The write end stays open and nothing is written, so the password read blocks instead of seeing
  // end of file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* in = ::fdopen(fds[0], "r");
  std::FILE* o = std::tmpfile();
  std::FILE* e = std::tmpfile();
  std::thread interrupter([] {
    // Gives the command time to set up its interrupt handling and reach the read. A SIGINT before
    // that would end the whole test process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGINT);
  });
  int code = runSupportBundleCLI(
      {"export", "--data-dir", data, "--encrypt", "--password-stdin", "-o", dir.file("i.zip.age")}, in, o, e);
  // Destroying a thread that is still joinable would terminate the process.
  interrupter.join();
  ::close(fds[1]);
  std::fclose(in);
  // 130 is the shell convention of 128 plus the signal number, and SIGINT is 2.
  EXPECT_EQ(code, 130);
  EXPECT_EQ(drainBundleFile(o), "");
  EXPECT_EQ(drainBundleFile(e), "context canceled\n");
  // Neither a partial bundle nor a temporary folder may remain beside the data folder.
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace kelto
