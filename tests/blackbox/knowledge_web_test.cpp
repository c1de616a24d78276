// The Knowledge panel's routes on an agent whose database is the PGlite peer with pgvector:
// reads and writes with their refusals, allow-listed page HTML, conflicts and read-only access,
// uploads with their spill files, attachment downloads and previews, and the kb_open page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "knowledge_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

class KnowledgeWebTest : public KnowledgeAgent<WebUIAgentTest> {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = KnowledgeAgent<WebUIAgentTest>::extraEnv();
    std::filesystem::create_directories(tmp());
    env.emplace_back("TMPDIR", tmp());
    return env;
  }
  std::string tmp() const { return this->dir.file("agent-tmp"); }

  void SetUp() override {
    KnowledgeAgent<WebUIAgentTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(get("/ui/api/knowledge?session_key=s1").status, 200);
    psql("UPDATE kb_projects SET enabled = true");
    const Json st = json(get("/ui/api/knowledge?session_key=s1"));
    pins_ = {{"session_key", "s1"},
             {"expected_project", st["project"]},
             {"expected_kb", st["kb_project"]},
             {"expected_binding", st["binding_version"]}};
  }

  // A request with exactly these headers beside the sign-in cookie.
  http::WholeResponse send(const std::string& method, const std::string& path, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 64 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  http::WholeResponse get(const std::string& path) { return send("GET", path, "", {}); }
  http::WholeResponse post(const Json& record) {
    return send("POST", "/ui/api/knowledge", record.dump(), {{"Content-Type", "application/json"}, {"Origin", origin()}});
  }
  // The pins first; the given fields win.
  Json with(const Json& fields) const {
    Json out = pins_;
    for (auto& [k, v] : fields.items()) out[k] = v;
    return out;
  }
  static Json json(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false); }
  static std::string error(const http::WholeResponse& r) {
    const Json j = json(r);
    return j.is_object() ? j.value("error", "") : r.body;
  }

  static constexpr const char* kBoundary = "kbBoundary7";
  static std::string form(const Json& metadata, const std::string& name, const std::string& content) {
    std::string body;
    if (!metadata.is_null())
      body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
              metadata.dump() + "\r\n";
    if (!name.empty())
      body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return body + "--" + kBoundary + "--\r\n";
  }
  http::WholeResponse uploadBody(const std::string& body) {
    return send("POST", "/ui/api/knowledge/upload", body,
                {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}, {"Origin", origin()}});
  }

  Json savePage(Json fields) {
    fields["source"] = "https://example.invalid/s";
    fields["source_date"] = "2026-01-02";
    auto r = post(with(fields));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["page"];
  }

  size_t tmpFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp())) ++n;
    return n;
  }

  Json pins_;
};

TEST_F(KnowledgeWebTest, StatusAndTheRoutesOwnRefusals) {
  const Json st = json(get("/ui/api/knowledge?session_key=s1"));
  EXPECT_EQ(st["project"], project_);
  EXPECT_EQ(st["kb_project"], project_);
  EXPECT_GT(st["binding_version"].get<std::int64_t>(), 0);
  EXPECT_EQ(st["access"], "write");
  for (const char* key : {"total", "ready", "pending", "failed"}) EXPECT_TRUE(st.contains(key)) << key;

  const std::string json = "application/json";
  struct Case {
    std::string method, query, body, type;
    bool foreign;
    int status;
    std::string error;
  };
  const std::string two = with({{"action", "list"}}).dump();
  const Case cases[] = {
      {"GET", "?session_key=s1&action=save", "", "", false, 405, "Use POST for this action"},
      {"PUT", "?session_key=s1", with({}).dump(), json, false, 405, "GET or POST required"},
      {"POST", "", with({{"action", "list"}}).dump(), "text/plain", false, 403, "Same-origin JSON required"},
      {"POST", "", with({{"action", "list"}}).dump(), json, true, 403, "Same-origin JSON required"},
      {"POST", "", with({{"action", "list"}, {"bogus", 1}}).dump(), json, false, 400, "Invalid Knowledge request"},
      {"POST", "", two + two, json, false, 400, "Invalid Knowledge request"},
      {"POST", "", std::string((2u << 20) + 1, ' '), json, false, 400, "Invalid Knowledge request"},
      {"POST", "", Json{{"session_key", "s1"}, {"action", "list"}, {"expected_project", project_}, {"expected_kb", project_}}.dump(),
       json, false, 400, "Project and knowledge-base identity required; reopen Knowledge"},
      {"POST", "", with({{"action", "list"}, {"expected_binding", 0}}).dump(), json, false, 400,
       "Project and knowledge-base identity required; reopen Knowledge"},
      {"POST", "", with({{"action", "list"}, {"session_key", ""}}).dump(), json, false, 400,
       "Choose a conversation in a project to use its knowledge base"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
    headers.emplace_back("Origin", c.foreign ? "http://127.0.0.1:1" : origin());
    auto r = send(c.method, "/ui/api/knowledge" + c.query, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 120) << ": " << r.body;
    EXPECT_EQ(error(r), c.error) << c.method << " " << c.body.substr(0, 120);
  }
  // The same read without pins is served by GET.
  EXPECT_EQ(get("/ui/api/knowledge?session_key=s1&action=list").status, 200);
}

TEST_F(KnowledgeWebTest, PagesComeAsAllowListedHTMLAndWritesAreGuarded) {
  const Json page = savePage({{"action", "save"},
                              {"kind", "page"},
                              {"key", "t"},
                              {"title", "T"},
                              {"content", "<script>alert(1)</script>\n\n[x](javascript:alert(1))\n\n| a |\n|---:|\n| 1 |"},
                              {"reason", "r"}});
  const std::string id = page.value("id", "");
  ASSERT_FALSE(id.empty());
  auto got = get("/ui/api/knowledge?session_key=s1&action=get&id=" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string html = json(got).value("content_html", "");
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("javascript:")));
  EXPECT_THAT(html, HasSubstr("<span dir=\"auto\">x</span>"));
  EXPECT_THAT(html, HasSubstr("class=\"kb-align-right\""));
  auto opened = post(with({{"action", "open"}, {"id", id}}));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_FALSE(json(opened).contains("content_html"));

  savePage({{"action", "save"}, {"kind", "fact"}, {"key", "City"}, {"title", "A"}, {"content", "Lisbon"}, {"reason", "r"}});
  auto clash = post(with({{"action", "save"}, {"kind", "fact"}, {"key", "City"}, {"title", "B"}, {"content", "Porto"}, {"source", "s"}, {"source_date", "2026-01-02"}, {"reason", "r"}}));
  EXPECT_EQ(clash.status, 409) << clash.body;
  const Json existing = json(clash)["existing"];
  EXPECT_EQ(existing["title"], "A");
  for (const char* key : {"id", "version", "status"}) EXPECT_TRUE(existing.contains(key)) << clash.body;

  auto stale = post(with({{"action", "save"}, {"id", id}, {"expected_version", 99}, {"kind", "page"}, {"key", "t"}, {"title", "T2"},
                          {"content", "c"}, {"source", "s"}, {"source_date", "2026-01-02"}, {"reason", "r"}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error(stale), "This page changed. Read its latest version before saving");

  // Only a read-only binding to another project's base.
  const std::string q = save({{"name", "Q"}});
  psql(fmt::format("INSERT INTO kb_projects (project_id, enabled) VALUES ('{1}', false);"
                   "DELETE FROM kb_project_bindings WHERE project_id = '{0}';"
                   "INSERT INTO kb_project_bindings VALUES ('{0}', '{1}', 'read');"
                   "UPDATE kb_projects SET shared_project_id = '{1}', shared_access = 'read' WHERE project_id = '{0}'",
                   project_, q));
  const Json st = json(get("/ui/api/knowledge?session_key=s1"));
  ASSERT_EQ(st.value("access", ""), "read") << st.dump();
  auto denied = post({{"session_key", "s1"}, {"action", "save"}, {"expected_project", st["project"]},
                      {"expected_kb", st["kb_project"]}, {"expected_binding", st["binding_version"]},
                      {"kind", "page"}, {"key", "n"}, {"title", "N"}, {"content", "n"}, {"source", "s"},
                      {"source_date", "2026-01-02"}, {"reason", "r"}});
  EXPECT_EQ(denied.status, 403) << denied.body;
}

TEST_F(KnowledgeWebTest, UploadsAttachAndServeFilesUnderThePolicy) {
  const Json page = savePage({{"action", "save"}, {"kind", "page"}, {"key", "files"}, {"title", "Files"}, {"content", "f"}, {"reason", "r"}});
  const std::string id = page["id"];
  std::int64_t version = page["version"];
  auto attach = [&](const std::string& name, const std::string& content) {
    auto r = uploadBody(form(with({{"action", "attach"}, {"id", id}, {"expected_version", version}, {"reason", "r"}, {"extra", 1}}),
                             name, content));
    EXPECT_EQ(r.status, 200) << r.body;
    const Json p = json(r)["page"];
    version = p.value("version", version);
    return p["attachments"].back();
  };
  const Json html = attach("a.html", "<html><body><script>alert(1)</script><p>hi</p></body></html>");
  const Json text = attach("résumé.txt", "plain words");
  auto fileURL = [&](const Json& att, const std::string& extra, std::int64_t at = 0) {
    return "/ui/api/knowledge/file?session_key=s1&expected_project=" + project_ + "&expected_kb=" + project_ +
           "&expected_binding=" + std::to_string(pins_["expected_binding"].get<std::int64_t>()) + "&page_id=" + id +
           "&version=" + std::to_string(at == 0 ? version : at) + "&id=" + att["id"].get<std::string>() + extra;
  };
  auto preview = get(fileURL(html, "&preview=1"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.headers.get("Content-Disposition"), "inline; filename=\"a.html\"");
  EXPECT_EQ(preview.headers.get("Content-Security-Policy"),
            "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'self'");
  EXPECT_EQ(preview.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(preview.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(preview.headers.get("Content-Type"), ::testing::StartsWith("text/html"));
  EXPECT_THAT(preview.body, HasSubstr("<p>hi</p>"));
  EXPECT_EQ(get(fileURL(html, "")).headers.get("Content-Disposition"), "attachment; filename=\"a.html\"");
  // An unparsable version reads the current page.
  auto named = get(fileURL(text, "&preview=1&version=x"));
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.headers.get("Content-Disposition"), "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");
  EXPECT_EQ(named.body, "plain words");

  auto older = get(fileURL(text, "", version - 1));
  EXPECT_EQ(error(older), "Attachment is not present in this page version");
  auto postFile = send("POST", fileURL(text, ""), "", {{"Origin", origin()}, {"Content-Type", "application/json"}});
  EXPECT_EQ(postFile.status, 405);
  EXPECT_EQ(error(postFile), "GET required");

  // Refusals of the upload route store nothing.
  const std::string before = psql("SELECT count(*) FROM kb_blobs");
  struct Case {
    std::string method, body;
    bool foreign;
    int status;
    std::string error;
  };
  const Json ok = with({{"action", "import"}, {"source", "s"}, {"source_date", "2026-01-02"}, {"reason", "r"}});
  const Case cases[] = {
      {"GET", "", false, 405, "POST required"},
      {"POST", form(ok, "x.txt", "x"), true, 403, "Same-origin request required"},
      {"POST", form(ok, "big.txt", std::string((17u << 20) + 1, 'a')), false, 400, "Invalid upload or file exceeds 16 MiB"},
      {"POST", form(with({{"action", "save"}}), "x.txt", "x"), false, 400, "Invalid upload metadata"},
      {"POST", form(Json{{"session_key", "s1"}, {"action", "import"}}, "x.txt", "x"), false, 400, "Invalid upload metadata"},
      {"POST", form(ok, "", ""), false, 400, ""},
  };
  for (const Case& c : cases) {
    auto r = send(c.method, "/ui/api/knowledge/upload", c.body,
                  {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                   {"Origin", c.foreign ? "http://127.0.0.1:1" : origin()}});
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 200) << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error(r), c.error);
    }
    EXPECT_TRUE(json(r).contains("error")) << r.body;
  }
  EXPECT_EQ(psql("SELECT count(*) FROM kb_blobs"), before);
  EXPECT_EQ(tmpFiles(), 0u);
}

TEST_F(KnowledgeWebTest, ADroppedUploadLeavesNoSpillFile) {
  const std::string head = form(with({{"action", "import"}, {"reason", "r"}}), "big.log", "");
  const std::string opening = head.substr(0, head.rfind("\r\n--"));  // up to the file's bytes
  const std::string chunk(3u << 20, 'z');
  if (cookie.empty()) signIn();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST /ui/api/knowledge/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: " + origin() + "\r\nCookie: zkui=" + cookie +
                              "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                              "\r\nContent-Length: " + std::to_string(opening.size() + 2 * chunk.size()) + "\r\n\r\n" +
                              opening + chunk;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(eventually([&] { return tmpFiles() == 1; })) << "the part beyond 1 MiB was not spilled";
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return tmpFiles() == 0; })) << "the spill file outlived the request";
}

TEST_F(KnowledgeWebTest, TheViewPageOpensThePageAndNoQueryValueEndsItsScripts) {
  const Json page = savePage({{"action", "save"}, {"kind", "page"}, {"key", "v"}, {"title", "V"}, {"content", "v"}, {"reason", "r"}});
  const std::string id = page["id"];
  const std::string binding = std::to_string(pins_["expected_binding"].get<std::int64_t>());
  const std::string pins = "&expected_project=" + project_ + "&expected_kb=" + project_ + "&expected_binding=" + binding;
  auto ok = get("/ui/api/knowledge/view?session_key=s1&id=" + id + "&version=x" + pins);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ok.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(ok.body, HasSubstr("window.KeltoKB.open(\"" + id + "\", 0, \"" + project_ + "\", \"" + project_ + "\", " +
                                 binding + ")"));
  EXPECT_THAT(ok.body, HasSubstr("<script src=\"/ui/knowledge-base.js\"></script>"));
  EXPECT_THAT(ok.body, HasSubstr("id=\"knowledgeBtn\""));

  for (const std::string& hostile : {std::string("%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E&id=") + id + pins,
                                     std::string("s1&id=%3C/script%3E%26") + pins,
                                     std::string("s1&id=") + id + "&expected_project=%3C/script%3E&expected_kb=" + project_ + "&expected_binding=" + binding}) {
    auto r = get("/ui/api/knowledge/view?session_key=" + hostile);
    // The page's own four script elements close; nothing from the query closes one.
    size_t closings = 0;
    for (size_t at = r.body.find("</script>"); at != std::string::npos; at = r.body.find("</script>", at + 1)) ++closings;
    EXPECT_EQ(closings, r.status == 200 ? 4u : 0u) << r.status << " " << r.body;
  }
  auto stale = get("/ui/api/knowledge/view?session_key=s1&id=" + id + "&expected_project=" + project_ +
                   "&expected_kb=" + project_ + "&expected_binding=" + std::to_string(std::stoll(binding) + 5));
  EXPECT_EQ(stale.status, 409) << stale.body;
  auto posted = send("POST", "/ui/api/knowledge/view?session_key=s1", "", {{"Origin", origin()}, {"Content-Type", "application/json"}});
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.body, "GET required\n");
}

}  // namespace
}  // namespace kelto::testing
