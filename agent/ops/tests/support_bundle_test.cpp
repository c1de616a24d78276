// The support bundle: redaction rules, the zip and age streams checked by the system's unzip and
// age, and whole exports of a small data folder.
#include "ops/support_bundle.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "ops/live_key_seal.hpp"
#include "ops/support/redact.hpp"
#include "ops/support/streams.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"
#include "turns/credential_masks.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

class StringSink : public ByteWriter {
 public:
  Status write(std::string_view d) override {
    data += d;
    return {};
  }
  std::string data;
};

class StringSource : public ByteReader {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(SupportRedaction, SecretFieldNames) {
  const std::pair<const char*, bool> cases[] = {
      {"telegram_token", true}, {"api-key", true},
      {"API_KEY", true},        {"db_password", true},
      {"client_cipher", true},  {"Authorization", true},
      {"headers", true},        {"key", true},
      {"session_key", false},   {"parent-session-key", false},
      {"dedupe_key", false},    {"name", false},
      {"token_count", false},   {"keyboard", false},
      {"accesstoken", true},    {"credentials", true},
  };
  for (auto [name, secret] : cases) EXPECT_EQ(supportSecretField(name), secret) << name;
}

TEST(SupportRedaction, CredentialPaths) {
  const std::pair<const char*, bool> cases[] = {
      {".env", true},           {"app/.env.local", true},
      {"a/.ssh/config", true},  {"id_ed25519.pub", true},
      {"tls/key.pem", true},    {"Login Data", true},
      {"my-secrets.txt", true}, {"execution-history.key", true},
      {"agent.log", false},     {"notes/env.md", false},
      {"git-cred/x", true},     {"keys.json", false},
  };
  for (auto [path, cred] : cases) EXPECT_EQ(supportCredentialFile(path), cred) << path;
}

TEST(SupportRedaction, TextPatterns) {
  supportRedactor r;
  r.remember(json{{"a", "tg-secret-1234"}, {"b", "abc"}, {"c", "tg-secret-1234-longer"}});
  r.freeze();
  const std::pair<std::string, std::string> cases[] = {
      {"value tg-secret-1234 here", "value [REDACTED] here"},
      // The longest secret wins where two start at the same place.
      {"x tg-secret-1234-longer y", "x [REDACTED] y"},
      // Three characters are too short to be remembered.
      {"abc", "abc"},
      {"postgres://u:hunter22@db/x", "postgres://u:[REDACTED]@db/x"},
      {"password=hunter2 next", "password=[REDACTED] next"},
      {"\"api_key\": \"abcdef\"", "\"api_key\": \"[REDACTED]\""},
      {"Client-Secret: xyz;", "Client-Secret: [REDACTED];"},
      {"Authorization: Bearer abcdefghij", "Authorization: Bearer [REDACTED]"},
      {"curl -H 'X: basic QWxhZGRpbjpvcGVu'", "curl -H 'X: basic [REDACTED]'"},
      {"GET /x?token=abc123&y=1", "GET /x?token=[REDACTED]&y=1"},
      {"key sk-ant-abcdefghijklmnop end", "key [TOKEN REDACTED] end"},
      {"id plb_req_0123456789abcdef0123456789abcdef", "id plb_req_0123456789abcdef0123456789abcdef"},
      {"nothing to see", "nothing to see"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r.text(in), want) << in;
}

// Lines that skip the patterns must come out exactly as if every pattern had run over them.
TEST(SupportRedaction, SkippedLinesMatchEveryPattern) {
  const char* const fragments[] = {
      "2026/12/19 10:00:00 turn.cpp:88:", "session web:s1", "round 7", "finished in 12ms", " ", "=", ": ",
      "\"", "'", "&", "?", "/", "PASSWORD", "passwd", "Api-Key", "apikey", "api_key", "ACCESS_TOKEN",
      "refresh-token", "client_secret", "Secret", "AUTHORIZATION", "cookie", "Set-Cookie", "keys", "tok en",
      "bear er", "Bearer ", "BASIC ", "abcdefghijkl", "hunter2", "x://u:p@host", "https://host/a?b=1",
      "?token=abc", "&KEY=v", "sk-ant-abcdefghijklmnop", "sk-proj-ABCDEFGHIJKLMN", "kbt_abcdefghijklmn",
      "keltokbm_abcdefghijklmn", "kmgrt_abcdefghijklmn", "ktu_abcdefghijklmn", "khub_abcdefghijklmn",
      "plb_req_0123456789abcdef0123456789abcdef", "plb_abcdefghijklmn", "KBT_abcdefghijklmn",
      "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", "-----BEGIN CERT",
      "\xE2\x84\xAA" "ey", "\xC5\xBF" "ecret", "\xC3\xA9t\xC3\xA9", "\xFF", "\t", "\r",
  };
  supportRedactor r;
  r.freeze();
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1), count(1, 7);
  int changed = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    for (std::size_t k = count(rng); k > 0; --k) line += fragments[pick(rng)];
    const std::string want = supportCredentialPatterns(line);
    changed += want != line;
    ASSERT_EQ(r.text(line), want) << line;
  }
  EXPECT_GT(changed, 1000);
}

TEST(SupportRedaction, RememberedSecretsAnywhereInALine) {
  supportRedactor r;
  r.rememberText("abcd");
  r.rememberText("abcdef");
  r.rememberText("zzzz");
  r.freeze();
  const std::pair<std::string, std::string> cases[] = {
      {"abcd", "[REDACTED]"},
      {"abcdabcdef", "[REDACTED][REDACTED]"},
      {"xabcdefy", "x[REDACTED]y"},
      {"abc abczzzzz", "abc abc[REDACTED]z"},
      {"zzzzzzzz", "[REDACTED][REDACTED]"},
      {"ab", "ab"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r.text(in), want) << in;
}

TEST(SupportRedaction, StructuredValues) {
  supportRedactor r;
  r.freeze();
  const json in = {{"session_key", "web:1"},
                   {"api-key", "k-123456"},
                   {"empty_token", ""},
                   {"nested", {{"list", {{{"password", "p"}}}}}},
                   {"blob", R"({"password":"hunter2","user":"me"})"},
                   {"count", 3}};
  const json out = r.value(in);
  EXPECT_EQ(out["session_key"], "web:1");
  EXPECT_EQ(out["api-key"], "[REDACTED]");
  EXPECT_EQ(out["empty_token"], "");
  EXPECT_EQ(out["nested"]["list"][0]["password"], "[REDACTED]");
  EXPECT_EQ(out["blob"], R"({"password":"[REDACTED]","user":"me"})");
  EXPECT_EQ(out["count"], 3);
}

TEST(SupportRedaction, JSONDocumentsKeepTheirNumbersAndOrder) {
  supportRedactor r;
  r.rememberText("tg-secret-1234");
  r.freeze();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b": 1.50, "a": [1e3, -0.0, 2, 18446744073709551615], "z": true})",
       R"({"b":1.50,"a":[1e3,-0.0,2,18446744073709551615],"z":true})"},
      {R"({"password": {"x": 1.0, "y": [2]}, "token": "", "key": null, "after": 0.10})",
       R"({"password":"[REDACTED]","token":"","key":null,"after":0.10})"},
      {R"({"api_key": [1, 2], "list": [{"secret": 3.14}, "tg-secret-1234"]})",
       R"({"api_key":"[REDACTED]","list":[{"secret":"[REDACTED]"},"[REDACTED]"]})"},
      {R"({"blob": "{\"n\": 1.0, \"client_secret\": \"s\"}"})",
       R"({"blob":"{\"n\":1.0,\"client_secret\":\"[REDACTED]\"}"})"},
      {R"([2.5e-3, "x"])", R"([2.5e-3,"x"])"},
      {R"("just a text")", R"("just a text")"},
  };
  for (const auto& [in, want] : cases) {
    auto got = r.jsonText(in);
    ASSERT_TRUE(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {R"({"a": 1} {"b": 2})", R"({"a": )", ""}) EXPECT_FALSE(r.jsonText(bad)) << bad;
}

TEST(SupportRedaction, LinesDropKeyBlocksAndOversizedLines) {
  supportRedactor r;
  r.freeze();
  std::string pem = "before\n-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 28; ++i) pem += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\nafter password=x\n";
  pem += std::string(2 * 1024 * 1024, 'a') + "\n";
  pem += "tail without feed";
  StringSource in(pem);
  StringSink out;
  ASSERT_TRUE(r.lines(out, in));
  EXPECT_EQ(out.data,
            "before\n[PRIVATE KEY REDACTED]\nafter password=[REDACTED]\n"
            "[OVERSIZED LINE OMITTED FOR CREDENTIAL FILTERING]\ntail without feed");
}

TEST(SupportStreams, CountWriterRefusesPastItsLimit) {
  StringSink sink;
  supportCountWriter w(sink, 10, "over");
  EXPECT_TRUE(w.write("12345"));
  EXPECT_TRUE(w.write("67890"));
  auto st = w.write("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "over");
  EXPECT_EQ(sink.data, "1234567890");
}

TEST(SupportStreams, ZipPassesUnzipWithMatchingDigests) {
  TempDir dir;
  StringSink sink;
  ZipStream zip(sink);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919) + "\n";
  const std::pair<std::string, std::string> files[] = {
      {"a/empty.txt", ""}, {"b/big.txt", big}, {"c.bin", "\x01\x02"}};
  for (const auto& [name, content] : files) {
    ASSERT_TRUE(zip.begin(name));
    ASSERT_TRUE(zip.write(content));
    auto done = zip.finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->first, content.size());
    EXPECT_EQ(done->second, sha256Hex(content));
  }
  ASSERT_TRUE(zip.close());
  writeTestFile(dir.file("x.zip"), sink.data);
  int st = 0;
  const std::string tested = sh("unzip -t " + dir.file("x.zip"), &st);
  EXPECT_EQ(st, 0) << tested;
  EXPECT_EQ(sh("unzip -p " + dir.file("x.zip") + " b/big.txt"), big);
}

constexpr const char* kAgePty = R"(import os, pty, sys
password, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("age", ["age", "-d", "-o", dst, src])
out, sent = b"", False
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not sent and b"passphrase" in out.lower():
        os.write(fd, password.encode() + b"\r")
        sent = True
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
)";

TEST(SupportStreams, AgeOutputDecryptsWithTheSystemTool) {
  TempDir dir;
  writeTestFile(dir.file("age_tty.py"), kAgePty);
  // Sizes around the 64 KiB chunk: a full last chunk must carry the end mark itself.
  for (std::size_t size : {std::size_t{200 * 1000}, std::size_t{64 * 1024}, std::size_t{0}}) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131) & 0xFF);
    StringSink sink;
    std::string password = "correct horse battery";
    auto age = AgeWriter::open(sink, password);
    ASSERT_TRUE(age) << age.error().text();
    EXPECT_TRUE(password.empty());
    ASSERT_TRUE((*age)->write(plain));
    ASSERT_TRUE((*age)->close());
    ASSERT_TRUE(sink.data.starts_with("age-encryption.org/v1\n-> scrypt "));
    const std::string stanza = sink.data.substr(22, sink.data.find('\n', 22) - 22);
    EXPECT_EQ(stanza.size(), std::string("-> scrypt  18").size() + 22) << stanza;
    EXPECT_TRUE(stanza.ends_with(" 18"));
    writeTestFile(dir.file("in.age"), sink.data);
    ::unlink(dir.file("out").c_str());
    int st = 0;
    std::string log = sh("python3 " + dir.file("age_tty.py") + " 'correct horse battery' " +
                             dir.file("in.age") + " " + dir.file("out"),
                         &st);
    ASSERT_EQ(st, 0) << size << ": " << log;
    EXPECT_EQ(readTestFile(dir.file("out")), plain) << size;
    if (size == 0) {
      ::unlink(dir.file("out").c_str());
      log = sh("python3 " + dir.file("age_tty.py") + " 'wrong horse battery' " + dir.file("in.age") + " " +
                   dir.file("out"),
               &st);
      EXPECT_NE(st, 0);
      EXPECT_NE(log.find("incorrect passphrase"), std::string::npos) << log;
    }
  }
}

TEST(SupportStreams, AgeRefusesAnEmptyPassword) {
  StringSink sink;
  std::string password;
  auto age = AgeWriter::open(sink, password);
  ASSERT_FALSE(age);
  EXPECT_EQ(age.error().text(), "passphrase can't be empty");
}

// A small agent: a database with settings, sealed tool steps and grants, and a data folder with
// the files the walk must treat each its own way.
class SupportBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("ws").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("staging").c_str(), 0700), 0);
    execKey = std::string(32, '\x07');
    writeTestFile(data + "/execution-history.key", execKey);
    auto opened = openSQLiteDatabase(data + "/agent.db");
    ASSERT_TRUE(opened);
    db = *opened;
    std::array<std::uint8_t, 32> key{};
    std::copy_n(execKey.begin(), 32, key.begin());
    auto sealed = aes256GCMSeal(key, executionHistoryLabel(),
                                R"({"provider_replay":{"content":"r"},"input":{"cmd":"ls"},"result":"ok"})");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db->exec(
        ctx,
        "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE conversation_tool_steps(id INTEGER PRIMARY KEY, payload TEXT);"
        "CREATE TABLE agent_mfa_grants(id INTEGER PRIMARY KEY, grant_hash TEXT);"
        "CREATE TABLE session_meta(session_key TEXT PRIMARY KEY, workspace_dir TEXT, api_token TEXT);"));
    ASSERT_TRUE(
        db->exec(ctx, "INSERT INTO settings VALUES('smtp_password','mail-pass-5678'),('theme','dark')"));
    ASSERT_TRUE(
        db->exec(ctx, "INSERT INTO conversation_tool_steps VALUES(1, ?)", dbArgs(base64Encode(*sealed))));
    ASSERT_TRUE(db->exec(ctx, "INSERT INTO agent_mfa_grants VALUES(1,'g')"));
    ASSERT_TRUE(
        db->exec(ctx, "INSERT INTO session_meta VALUES('web:1', ?, 'tok-abcdef')", dbArgs(dir.file("ws"))));

    // The live voice key is known only sealed, under its own key file and label.
    const std::string liveKey(32, '\x09');
    writeTestFile(data + "/gemini-live.key", liveKey);
    ASSERT_EQ(::chmod((data + "/gemini-live.key").c_str(), 0600), 0);
    std::array<std::uint8_t, 32> liveCipher{};
    std::copy_n(liveKey.begin(), 32, liveCipher.begin());
    auto sealedLive = aes256GCMSeal(liveCipher, geminiLiveKeyLabel(), "live-google-key-3141");
    ASSERT_TRUE(sealedLive);
    writeTestFile(data + "/gemini-live.json",
                  R"({"provider":"google","key_cipher":")" + base64Encode(*sealedLive) + R"("})");
    writeTestFile(data + "/agent.log",
                  "start tg-secret-1234\nsmtp mail-pass-5678\npostgres://u:hunter22@db/x\nlive-google-key-3141\n");
    writeTestFile(data + "/agent.db-wal", "x");
    writeTestFile(data + "/kelto-support-20250101T000000Z.zip", "old");
    writeTestFile(data + "/.env", "A=1");
    writeTestFile(data + "/notes.json", R"({"password":"p","n":1})");
    writeTestFile(data + "/bad.txt", "caf\xe9 tg-secret-1234\n");
    writeTestFile(dir.file("ws/file.txt"), "w");
    ASSERT_EQ(::symlink("/etc/passwd", (data + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((data + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((data + "/node_modules").c_str(), 0700), 0);

    cfg = defaultConfig();
    cfg.dataDir = data;
    cfg.workspaceDir = dir.file("ws");
    cfg.telegramToken = "tg-secret-1234";
  }
  void TearDown() override { (void)db->close(); }

  Result<supportManifest> build(supportOptions opts, const std::string& out) {
    return buildSupportBundle(ctx, db.get(), opts, dir.file("staging"), out, {}, cfg);
  }
  std::string member(const std::string& zip, const std::string& path) {
    return sh("unzip -p '" + zip + "' '" + path + "'");
  }
  static std::string reasonOf(const supportManifest& m, const std::string& path) {
    for (const auto& o : m.omissions)
      if (o.path == path) return o.reason;
    return "";
  }

  Context ctx;
  TempDir dir;
  std::string data, execKey;
  std::shared_ptr<Database> db;
  Config cfg;
};

TEST_F(SupportBundleTest, KeylessExportFiltersSecretsAndListsOmissions) {
  const std::string out = dir.file("out.zip");
  auto m = build({}, out);
  ASSERT_TRUE(m) << m.error().text();
  int st = 0;
  EXPECT_EQ(sh("unzip -tq '" + out + "'", &st).find("No errors"), 0u);
  EXPECT_EQ(sh("unzip -Z1 '" + out + "' | tail -1"), "manifest.json\n");
  EXPECT_EQ(
      sh("unzip -p '" + out +
         "' | grep -c -e tg-secret-1234 -e mail-pass-5678 -e hunter22 -e tok-abcdef -e live-google-key-3141"),
      "0\n");

  const json manifest = json::parse(member(out, "manifest.json"));
  EXPECT_EQ(manifest["format"], "kelto-support");
  EXPECT_EQ(manifest["os"], "linux");
  EXPECT_EQ(manifest["notes"].size(), 4u);
  for (const json& e : manifest["entries"]) {
    EXPECT_NE(e["path"], "manifest.json");
    EXPECT_EQ(sha256Hex(member(out, e["path"])), e["sha256"].get<std::string>()) << e["path"];
  }
  EXPECT_EQ(json::parse(member(out, "config/effective.json"))["telegram_token"], "[REDACTED]");
  EXPECT_EQ(member(out, "data/agent.log"),
            "start [REDACTED]\nsmtp [REDACTED]\npostgres://u:[REDACTED]@db/x\n[REDACTED]\n");
  EXPECT_EQ(member(out, "data/notes.json"), "{\"password\":\"[REDACTED]\",\"n\":1}\n");  // as written
  EXPECT_EQ(member(out, "data/bad.txt"), "caf\xe9 [REDACTED]\n");

  const json step = json::parse(member(out, "databases/agent/tables/conversation_tool_steps.jsonl"));
  EXPECT_FALSE(step.contains("payload"));
  EXPECT_EQ(step["decoded_payload"], json::parse(R"({"input":{"cmd":"ls"},"result":"ok"})"));
  const std::string settings = member(out, "databases/agent/tables/settings.jsonl");
  EXPECT_NE(settings.find(R"({"key":"smtp_password","value":"[REDACTED]"})"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"({"key":"theme","value":"dark"})"), std::string::npos);

  const std::pair<const char*, const char*> omitted[] = {
      {"data/agent.db-wal", "live database sidecar; use the database snapshot"},
      {"workspaces/default", "workspace excluded by export options"},
      {"data/link", "symlink or special file (targets are not followed)"},
      {"data/fifo", "symlink or special file (targets are not followed)"},
      {"data/kelto-support-20250101T000000Z.zip", "previous support export"},
      {"databases/agent/agent_mfa_grants", "authentication grants/recovery secrets"},
      {"data/execution-history.key", "credential file"},
      {"data/gemini-live.key", "credential file"},
      {"data/.env", "credential file"},
      {"data/node_modules", "runtime/dependency/cache directory"},
  };
  for (auto [path, reason] : omitted) EXPECT_EQ(reasonOf(*m, path), reason) << path;
  for (const auto& e : m->entries) {
    EXPECT_NE(e.path, "databases/agent.sqlite");
    EXPECT_NE(e.path, "data/agent.db");
  }
}

TEST_F(SupportBundleTest, KeysKeepSecretsAndAddTheDatabaseFile) {
  const std::string out = dir.file("keys.zip");
  supportOptions opts;
  opts.includeKeys = true;
  opts.includeWorkspace = true;
  auto m = build(opts, out);
  ASSERT_TRUE(m) << m.error().text();
  const std::string list = sh("unzip -Z1 '" + out + "'");
  for (const char* p : {"databases/agent.sqlite\n", "databases/agent/tables/agent_mfa_grants.jsonl\n",
                        "data/.env\n", "workspaces/default/file.txt\n"}) {
    EXPECT_NE(list.find(p), std::string::npos) << p << list;
  }
  EXPECT_EQ(member(out, "data/.env"), "A=1");
  EXPECT_NE(member(out, "data/agent.log").find("tg-secret-1234"), std::string::npos);
  const json step = json::parse(member(out, "databases/agent/tables/conversation_tool_steps.jsonl"));
  EXPECT_TRUE(step.contains("payload"));
  EXPECT_TRUE(step["decoded_payload"].contains("provider_replay"));
}

TEST_F(SupportBundleTest, MissingHistoryKeyMarksThePayload) {
  ASSERT_EQ(::unlink((data + "/execution-history.key").c_str()), 0);
  const std::string out = dir.file("nokey.zip");
  ASSERT_TRUE(build({}, out));
  const json step = json::parse(member(out, "databases/agent/tables/conversation_tool_steps.jsonl"));
  EXPECT_EQ(step["decoded_payload_error"], "local history key missing or record could not be decrypted");
  EXPECT_FALSE(step.contains("decoded_payload"));
}

TEST_F(SupportBundleTest, WholeHostAndHomeRootsAreRefused) {
  for (const char* root : {"/", "/etc", "/usr", "/tmp", "/proc/self"}) {
    cfg.workspaceDir = root;
    const std::string out = dir.file("host" + std::to_string(std::hash<std::string>{}(root)) + ".zip");
    supportOptions opts;
    opts.includeWorkspace = true;
    auto m = build(opts, out);
    ASSERT_TRUE(m) << root << ": " << m.error().text();
    bool refused = false;
    for (const auto& o : m->omissions) refused |= o.reason == "whole host/home roots are not collected";
    EXPECT_TRUE(refused) << root;
    for (const auto& r : m->roots) EXPECT_NE(r.archive, "workspaces/default") << root;
  }
}

TEST_F(SupportBundleTest, ExistingOutputAndMissingDatabaseFail) {
  writeTestFile(dir.file("exists.zip"), "");
  EXPECT_FALSE(build({}, dir.file("exists.zip")));
  supportOptions opts;
  auto none = buildSupportBundle(ctx, nullptr, opts, dir.file("staging"), dir.file("n.zip"), {}, cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent database unavailable");
  // The staging folder keeps nothing of a build.
  EXPECT_EQ(sh("ls -A '" + dir.file("staging") + "'"), "");
}

TEST_F(SupportBundleTest, EncryptedExportWipesThePassword) {
  supportOptions opts;
  opts.encrypt = true;
  opts.password = "correct horse battery";
  const std::string out = dir.file("enc.zip.age");
  auto m = buildSupportBundle(ctx, db.get(), opts, dir.file("staging"), out, {}, cfg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(opts.password.empty());
  EXPECT_TRUE(readTestFile(out).starts_with("age-encryption.org/v1\n"));
  EXPECT_TRUE(m->encrypted);
}

}  // namespace
}  // namespace kelto
