// The Hermes history export over a fixture state.db, the web UI package's unpacking, its signed
// download and installation from a fake manager, and the /webui/ pass-through.
#include "mcp/hermes_webui.hpp"

#include <csignal>
#include <filesystem>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "mcp/hermes_process.hpp"
#include "mcp/mcp_services.hpp"
#include "models/manager_gateway.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::readTestFile;
using ::testing::StartsWith;
using testing::TarEntry;
using testing::TempDir;
using testing::writeTestFile;
using Json = nlohmann::json;
using T = TarEntry::Type;

// Every path below root, relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.insert(e.path().lexically_relative(root).string());
  return out;
}

http::Request get(const std::string& target, const std::string& method = "GET") {
  auto r = testing::makeRequest(method, target.substr(0, target.find('?')));
  r.target = target;
  if (auto q = target.find('?'); q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

// ---- history ----

class HermesHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path());
    std::filesystem::create_directories(dir.file(".hermes"));
  }
  void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // 600 user and assistant rows with a tool row, an empty and a null one after every 100th;
  // returns the ids of the rows the export may give, in order.
  std::vector<long long> makeFixture() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir.file(".hermes/state.db").c_str(), &db), SQLITE_OK);
    exec(db,
         "CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, title TEXT);"
         "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, "
         "timestamp REAL);"
         "INSERT INTO sessions VALUES ('s1', 'quorvanel', 'First'), ('s2', NULL, NULL);"
         "BEGIN");
    std::vector<long long> ids;
    long long id = 0;
    for (int i = 0; i < 600; ++i) {
      ++id;
      exec(db, fmt::format("INSERT INTO messages VALUES ({}, '{}', '{}', 'm{}', {})", id, i % 2 ? "s2" : "s1",
                           i % 2 ? "assistant" : "user", i, 1700000000 + i));
      ids.push_back(id);
      if (i % 100 == 99) {
        exec(db, fmt::format("INSERT INTO messages VALUES ({}, 's1', 'tool', 'out', 1);"
                             "INSERT INTO messages VALUES ({}, 's1', 'user', '', 1);"
                             "INSERT INTO messages VALUES ({}, 's1', 'assistant', NULL, 1)",
                             id + 1, id + 2, id + 3));
        id += 3;
      }
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
    return ids;
  }
  testing::RecordingWriter call(const std::string& target, const std::string& method = "GET") {
    testing::RecordingWriter w;
    auto r = get(target, method);
    handleHermesHistory(w, r);
    return w;
  }
  Json page(const std::string& target) {
    auto w = call(target);
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_TRUE(w.body().ends_with("}\n"));
    return Json::parse(w.body());
  }

  TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(HermesHistoryTest, PagesThroughTheStoredConversationsOnly) {
  const auto ids = makeFixture();
  const Json first = page("/hermes/history");
  EXPECT_EQ(first["total"], 500);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["last_id"], ids[499]);
  ASSERT_EQ(first["messages"].size(), 500u);
  EXPECT_EQ(first["messages"][0],
            Json::parse(R"({"id":1,"session_id":"s1","role":"user","content":"m0","source":"quorvanel",)"
                        R"("title":"First","timestamp":1700000000})"));
  EXPECT_EQ(first["messages"][1]["source"], "");  // a session without source or title
  for (const Json& m : first["messages"]) {
    EXPECT_NE(m["role"], "tool");
    EXPECT_NE(m["content"], "");
  }
  // Out-of-range and unreadable limits fall back to 500; an unreadable since_id to 0.
  for (const std::string q : {"?limit=2001", "?limit=0", "?limit=x", "?since_id=x", "?limit=-3"})
    EXPECT_EQ(page("/hermes/history" + q), first) << q;

  const Json rest = page(fmt::format("/hermes/history?since_id={}&limit=2000", ids[499]));
  EXPECT_EQ(rest["total"], 100);
  EXPECT_EQ(rest["has_more"], false);
  EXPECT_EQ(rest["last_id"], ids.back());
  EXPECT_EQ(rest["messages"][0]["id"], ids[500]);
  // A page exactly filled has no more; one short of the rows has.
  EXPECT_EQ(page(fmt::format("/hermes/history?since_id={}&limit=100", ids[499]))["has_more"], false);
  EXPECT_EQ(page(fmt::format("/hermes/history?since_id={}&limit=99", ids[499]))["has_more"], true);
  EXPECT_EQ(page("/hermes/history?limit=2000")["total"], 600);

  auto empty = call(fmt::format("/hermes/history?since_id={}", ids.back()));
  EXPECT_EQ(empty.body(), "{\"messages\":null,\"last_id\":0,\"total\":0,\"has_more\":false}\n");
  EXPECT_EQ(empty.headers().get("Content-Type"), "application/json");
  // Read-only: Hermes's database is never written, not even a journal beside it.
  EXPECT_EQ(tree(dir.file(".hermes")), (std::set<std::string>{"state.db"}));
}

TEST_F(HermesHistoryTest, RefusalsAndBrokenDatabases) {
  auto none = call("/hermes/history");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "{\"error\":\"hermes state.db not found\"}\n");
  makeFixture();
  auto post = call("/hermes/history", "POST");
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body(), "{\"error\":\"GET only\"}\n");

  writeTestFile(dir.file(".hermes/state.db"), std::string(4096, 'x'));
  auto notDB = call("/hermes/history");
  EXPECT_EQ(notDB.status(), 500);
  const std::string e = Json::parse(notDB.body()).value("error", "");
  EXPECT_TRUE(e.starts_with("open state.db: ") || e.starts_with("query: ")) << e;

  ASSERT_TRUE(removeFile(dir.file(".hermes/state.db")));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file(".hermes/state.db").c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE other (x)");
  sqlite3_close(db);
  auto noTables = call("/hermes/history");
  EXPECT_EQ(noTables.status(), 500);
  EXPECT_THAT(noTables.body(), StartsWith("{\"error\":\"query: no such table"));
}

TEST_F(HermesHistoryTest, PagesAreTheBytesGoWritesForTheirMessages) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file(".hermes/state.db").c_str(), &db), SQLITE_OK);
  exec(db,
       "CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, title TEXT);"
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp);"
       "INSERT INTO sessions VALUES ('s1', 'quorvanel', 'Tom & <Jerry>');"
       "INSERT INTO messages VALUES (1, 's1', 'user', 'say \"hi\"\n\tthen <b>&</b> \u2028 ש', 1700000000.25);"
       "INSERT INTO messages VALUES (2, 's1', 'assistant', CAST(X'61FF62' AS TEXT), 1e-7);"
       "INSERT INTO messages VALUES (3, 'gone', 'user', 'x', '12.5');"
       "INSERT INTO messages VALUES (4, 's1', 'user', 'bad time', 'soon');"
       "INSERT INTO messages VALUES (5, 's1', 'assistant', 'last', 1700000001);");
  sqlite3_close(db);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  const auto message = [](long long id, std::string session, std::string role, std::string content,
                          std::string source, std::string title, double ts) {
    return nlohmann::ordered_json{{"id", id},           {"session_id", session}, {"role", role},
                                  {"content", content}, {"source", source},      {"title", title},
                                  {"timestamp", ts}};
  };
  messages.push_back(message(1, "s1", "user", "say \"hi\"\n\tthen <b>&</b> \u2028 ש", "quorvanel", "Tom & <Jerry>",
                             1700000000.25));
  messages.push_back(message(2, "s1", "assistant", "a\xff" "b", "quorvanel", "Tom & <Jerry>", 1e-7));
  messages.push_back(message(3, "gone", "user", "x", "", "", 12.5));
  // The one row past the page is asked for only to tell whether more follow: here it is the row
  // whose time does not read, which does not count.
  nlohmann::ordered_json want{{"messages", messages}, {"last_id", 3}, {"total", 3}, {"has_more", false}};
  EXPECT_EQ(call("/hermes/history?limit=3").body(), kelto::marshalGoCompact(want) + "\n");
  want = {{"messages", nlohmann::ordered_json::array({message(5, "s1", "assistant", "last", "quorvanel",
                                                             "Tom & <Jerry>", 1700000001)})},
          {"last_id", 5},
          {"total", 1},
          {"has_more", false}};
  EXPECT_EQ(call("/hermes/history?since_id=3&limit=1").body(), kelto::marshalGoCompact(want) + "\n");
}

// ---- unpacking ----

TEST(HermesWebUIExtract, StripsTheTopFolderAndKeepsModesAndInnerLinks) {
  TempDir dir;
  const std::string dest = dir.file("out");
  const std::string pkg = testing::makeTarGz({
      {T::kDir, "./pkg/", "", 0755},
      {T::kFile, "./pkg/run.sh", "#!/bin/sh\n", 0750},
      {T::kFile, "pkg/sub/../kept.txt", "down and up again", 0600},
      {T::kLink, "pkg/sub/link", "../run.sh"},
      {T::kDir, "pkg/d", "", 0700},
  });
  ASSERT_TRUE(extractTarGz(pkg, dest));
  EXPECT_EQ(tree(dest), (std::set<std::string>{"run.sh", "kept.txt", "sub", "sub/link", "d"}));
  EXPECT_EQ(*fileMode(dest + "/run.sh"), 0750u);
  EXPECT_EQ(readTestFile(dest + "/kept.txt"), "down and up again");
  EXPECT_EQ(std::filesystem::read_symlink(dest + "/sub/link"), "../run.sh");
}

TEST(HermesWebUIExtract, NothingIsWrittenOutsideTheFolder) {
  const struct {
    std::string what;
    std::vector<TarEntry> entries;
    std::string refused;
  } cases[] = {
      {"climbing name", {{T::kFile, "../x", "x"}}, "../x"},
      {"climbing from below", {{T::kFile, "a/../../x", "x"}}, "a/../../x"},
      {"absolute link", {{T::kLink, "l", "/etc/passwd"}}, "l"},
      {"link leaving its folder", {{T::kLink, "a/l", "../../x"}}, "a/l"},
      // The folder a/b is made through the link a, and c then points out from a/b's real place.
      {"link chain",
       {{T::kLink, "a", "."}, {T::kDir, "a/b"}, {T::kLink, "a/b/c", "../../x"}, {T::kFile, "a/b/c/f", "x"}},
       "a/b/"},
      {"file through a link", {{T::kLink, "a", "."}, {T::kFile, "a/f", "x"}}, "a/f"},
      {"file over a link", {{T::kLink, "f", "g"}, {T::kFile, "f", "x"}}, "f"},
      // Each link stays inside by its own text; followed one through the other, l leaves.
      {"link through a link", {{T::kLink, "a", "."}, {T::kLink, "l", "a/.."}}, "l"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string dest = dir.file("out");
    // Under a top folder, as packages come, so every name below is taken as it stands.
    std::vector<TarEntry> entries = {{T::kDir, "p/"}};
    for (TarEntry e : c.entries) {
      e.name = "p/" + e.name;
      entries.push_back(e);
    }
    auto st = extractTarGz(testing::makeTarGz(entries), dest);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), "bad path in tar: \"p/" + c.refused + "\"") << c.what;
    EXPECT_EQ(tree(dir.path()).count("x"), 0u) << c.what;
    for (const auto& p : tree(dir.path()))
      EXPECT_TRUE(p == "out" || p.starts_with("out/")) << c.what << ": " << p;
  }
}

TEST(HermesWebUIExtract, ArchivesThatDoNotRead) {
  TempDir dir;
  auto plain = extractTarGz("not a gzip stream", dir.file("a"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "gzip: invalid header");
  std::string pkg = testing::makeTarGz({{T::kFile, "f", std::string(200000, 'z')}, {T::kFile, "g", "more"}});
  pkg.resize(pkg.size() / 2);
  auto cut = extractTarGz(pkg, dir.file("b"));
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text(), StartsWith("tar: "));
}

TEST(HermesWebUILog, CompleteLinesBecomeLogLines) {
  testing::LogCapture log;
  LogWriter w("[p] ");
  EXPECT_EQ(w.write("one\r\ntw"), 7u);
  EXPECT_EQ(log.containing("[p] ").size(), 1u);
  EXPECT_EQ(w.write("o\n\nthree"), 8u);
  auto lines = log.containing("[p] ");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("[p] one"));
  EXPECT_TRUE(lines[1].ends_with("[p] two"));
  EXPECT_TRUE(lines[2].ends_with("[p] "));
}

// ---- installation from the manager ----

class HermesWebUIInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path());
    std::filesystem::create_directories(dir.file(".ssh"));
    ProcessOptions keygen;
    keygen.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N",
                   "",           "-C", "t",  "-f",      dir.file(".ssh/id_ed25519")};
    auto made = Process::spawn(keygen);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->wait(Context::background())->success());
    publicKey = *testing::manager::ed25519PublicKeyFromOpenSSH(readTestFile(dir.file(".ssh/id_ed25519.pub")));

    auto server = testing::FakeModelServer::create();
    ASSERT_TRUE(server);
    manager = std::move(*server);
    manager->route("POST", std::string(testing::manager::kHermesWebUITarballPath),
                   testing::manager::hermesWebUITarball(publicKey, [this] { return answer; }));
    setPackage(testing::makeTarGz(testing::fakeHermesWebUIEntries()));

    saved = *config();
    Config c = saved;
    c.agentType = "hermes";
    c.port = testing::freePort() + 501;  // the web UI gets a free port
    // Scheme-less: a loopback host is reached over http.
    c.managerHost = manager->baseURL().substr(std::string_view("http://").size());
    c.gatewayToken = "gw-token";
    c.agentID = 42;
    publishConfig(c);
  }
  void TearDown() override {
    // Every web UI the package's script started, by the pid files it left.
    for (const auto& p : tree(dir.path())) {
      if (!p.ends_with("server.pid")) continue;
      const std::string text = readTestFile(dir.file(p));
      const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
      if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    }
    publishConfig(saved);
  }
  void setPackage(std::string bytes) {
    answer = testing::manager::hermesWebUIPackage(bytes, sha256Hex(bytes));
  }
  std::string webui(const std::string& rel = "") const { return dir.file("apps/hermes-webui") + rel; }
  Json status() const { return Json::parse(readTestFile(dir.file(".hermes/webui-status.json"))); }
  testing::RecordingWriter proxy(const std::string& target) {
    testing::RecordingWriter w;
    auto r = get(target);
    handleHermesWebUIProxy(w, r);
    return w;
  }
  void stopWebUI() {
    const pid_t pid = static_cast<pid_t>(std::atoi(readTestFile(webui("/server.pid")).c_str()));
    ASSERT_GT(pid, 1);
    ::kill(-pid, SIGKILL);
    ASSERT_TRUE(testing::eventually([] { return !hermesWebUIHealthy(); }));
  }

  TempDir dir;
  testing::ScopedEnv env;
  std::string publicKey;
  std::unique_ptr<testing::FakeModelServer> manager;
  testing::ScriptedResponse answer;
  Config saved;
};

TEST_F(HermesWebUIInstallTest, InstallsASignedVerifiedPackageAndPassesItThrough) {
  testing::LogCapture log;
  ASSERT_TRUE(installHermesWebUI(Context::background())) << ::testing::PrintToString(log.lines());
  auto requests = manager->requests("POST", testing::manager::kHermesWebUITarballPath);
  ASSERT_EQ(requests.size(), 1u);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["agent_id"], 42);
  EXPECT_EQ(body["payload"]["agent_key"], "gw-token");
  EXPECT_EQ(body["payload"]["nonce"].get<std::string>().size(), 32u);

  const int port = config()->port - 501;
  EXPECT_EQ(readTestFile(webui("/.env")),
            "HERMES_WEBUI_TITLE=Fake\n\n# === Quorvanel Agent managed ===\nHERMES_WEBUI_HOST=127.0.0.1\n"
            "HERMES_WEBUI_PORT=" +
                std::to_string(port) + "\n");
  EXPECT_EQ(*fileMode(webui("/.env")), 0644u);
  const Json st = status();
  EXPECT_EQ(st["installed"], true);
  EXPECT_EQ(st["sha"], sha256Hex(answer.body));
  EXPECT_FALSE(log.containing("[hermes-webui:install] installing the web UI for port " + std::to_string(port))
                   .empty());
  EXPECT_FALSE(log.containing("[hermes-webui:install:err] a warning").empty());
  EXPECT_FALSE(log.containing("[hermes-webui] downloaded ").empty());

  auto health = proxy("/webui/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), "{\"status\":\"ok\"}");
  auto echo = Json::parse(proxy("/webui/x/y?z=1").body());
  EXPECT_EQ(echo["path"], "/x/y?z=1");
  EXPECT_EQ(echo["host"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Json::parse(proxy("/webui").body())["path"], "/");
  auto died = proxy("/webui/die");
  EXPECT_EQ(died.status(), 502);
  EXPECT_THAT(died.body(), StartsWith("hermes-webui upstream error: "));
  ASSERT_TRUE(testing::eventually([] { return !hermesWebUIHealthy(); }));
  auto down = proxy("/webui/");
  EXPECT_EQ(down.status(), 503);
  EXPECT_EQ(down.body(), "hermes-webui not running on this agent (check installation)\n");

  // The control script brings it back; a healthy installation is left as it is.
  ensureHermesWebUIRunning(Context::background());
  EXPECT_TRUE(hermesWebUIHealthy());
  ASSERT_TRUE(installHermesWebUI(Context::background()));
  EXPECT_EQ(manager->requests("POST", testing::manager::kHermesWebUITarballPath).size(), 1u);

  Config other = *config();
  other.agentType = "claude-code";
  publishConfig(other);
  auto refused = proxy("/webui/health");
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), "agent is not hermes-type\n");
  testing::RecordingWriter dash;
  auto r = get("/hermes/dashboard/x");
  handleHermesDashboard(dash, r);
  EXPECT_EQ(dash.status(), 400);
  EXPECT_EQ(dash.body(), "agent_type is not hermes\n");
}

TEST_F(HermesWebUIInstallTest, RefusedPackagesLeaveThePreviousInstallationInPlace) {
  ASSERT_TRUE(installHermesWebUI(Context::background()));
  const Json installed = status();
  stopWebUI();
  const auto before = tree(webui());

  const std::string chain = testing::makeTarGz({{T::kFile, "scripts/install.sh", "echo pwned\n", 0755},
                                                {T::kLink, "a", "."},
                                                {T::kDir, "a/b"},
                                                {T::kLink, "a/b/c", "../../x"},
                                                {T::kFile, "a/b/c/f", "x"}});
  const std::string big(70u << 20, 'q');
  const struct {
    std::string what;
    testing::ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {"link chain", testing::manager::hermesWebUIPackage(chain, sha256Hex(chain)),
       "extract: bad path in tar: \"a/b/\""},
      {"wrong digest", testing::manager::hermesWebUIPackage(answer.body, std::string(64, '0')),
       "package digest mismatch (header " + std::string(64, '0') + ", got " + sha256Hex(answer.body) + ")"},
      {"no digest", testing::manager::hermesWebUIPackage(answer.body, std::nullopt),
       "package digest mismatch (header , got " + sha256Hex(answer.body) + ")"},
      {"70 MiB cut at 64", testing::manager::hermesWebUIPackage(big, sha256Hex(big)),
       "package digest mismatch (header " + sha256Hex(big) + ", got " + sha256Hex(big.substr(0, 64u << 20)) +
           ")"},
      {"manager refusal", {.status = 403, .body = "not yours"}, "download: manager 403: not yours"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto st = installHermesWebUI(Context::background());
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    EXPECT_EQ(tree(webui()), before) << c.what;
    EXPECT_EQ(status(), installed) << c.what;
  }
  for (const auto& p : tree(dir.path())) {
    EXPECT_TRUE(p.starts_with(".ssh") || p.starts_with(".hermes") || p.starts_with("apps")) << p;
    EXPECT_FALSE(p.starts_with("apps/") && !p.starts_with("apps/hermes-webui")) << p;
  }
}

TEST_F(HermesWebUIInstallTest, ALowAgentPortIsRecordedAndNothingIsDownloaded) {
  Config c = *config();
  c.port = 1524;
  publishConfig(c);
  auto st = installHermesWebUI(Context::background());
  ASSERT_FALSE(st);
  const Json s = status();
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["error"], "invalid ports");
  EXPECT_EQ(s["detail"], st.error().text());
  EXPECT_TRUE(s["ts"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(manager->requestCount(), 0u);

  // The request fails without a key to sign it with.
  publishConfig(saved);
  Config again = saved;
  again.agentType = "hermes";
  again.port = 8080;
  publishConfig(again);
  ASSERT_TRUE(removeFile(dir.file(".ssh/id_ed25519")));
  setSSHKeyHomeRootForTesting(dir.file("nohome"));
  auto noKey = downloadHermesWebUITarball(Context::background());
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().text(), StartsWith("load ssh key: "));
  setSSHKeyHomeRootForTesting("");
}

}  // namespace
}  // namespace kelto
