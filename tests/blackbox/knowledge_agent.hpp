// An agent whose knowledge base works: its database is the PGlite peer with pgvector, Plimbo is
// the fake (embeddings included) and the web UI is on, with a project P holding conversation s1.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "support/pglite_server.hpp"

namespace kelto::testing {

template <class Agent>
class KnowledgeAgent : public Agent {
 protected:
  using Json = nlohmann::json;
  using Agent::Agent;
  static constexpr const char* kKey = "pk-knowledge";
  static constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    std::string why;
    pg_ = testPglite(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PGlite server unavailable: " << why;
    // The peer ignores connection options but keeps one session for all connections: the
    // search path set here is the agent's schema, as its options would have made it.
    ASSERT_NO_FATAL_FAILURE(psql(fmt::format(
        "DROP SCHEMA IF EXISTS kelto CASCADE; CREATE SCHEMA kelto; SET search_path TO kelto;"
        "CREATE TABLE kelto_database_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO kelto_database_meta VALUES ('owner', '{}')",
        kOwner)));
    writeTestFile(this->dir.file(".database-owner"), std::string(kOwner) + "\n");
    writeTestFile(this->dir.file("database.env"),
                  fmt::format("KELTO_DATABASE_ENABLED=\"true\"\nKELTO_DATABASE_HOST=\"127.0.0.1\"\n"
                              "KELTO_DATABASE_PORT=\"{}\"\nKELTO_DATABASE_NAME=\"postgres\"\n"
                              "KELTO_DATABASE_USER=\"postgres\"\nKELTO_DATABASE_PASSWORD=\"\"\n"
                              "KELTO_DATABASE_SSLMODE=\"disable\"\nKELTO_DATABASE_SCHEMA=\"kelto\"\n",
                              pg_->port()));
    Agent::SetUp();
    if (this->HasFatalFailure()) return;
    this->fake->route("POST", std::string(embeddings::kContextualPath), embeddings::contextualAnswer(kKey));
    project_ = save({{"name", "P"}});
    assign("s1", project_);
  }
  void TearDown() override { this->agent.reset(); }

  Json baseConfig() const override { return Agent::withWebUI(Agent::baseConfig()); }
  Json extraConfig() const override {
    Json cfg = Agent::extraConfig();
    cfg["openai_compat_key"] = kKey;
    cfg["workspace_dir"] = this->dir.file("ws");
    return cfg;
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = Agent::extraEnv();
    env.emplace_back("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    return env;
  }

  std::string psql(const std::string& sql) {
    auto out = pg_->psql(sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().text());
    return out ? *out : "";
  }

  // Saves a project through the web UI; its id.
  std::string save(const Json& fields) {
    Json body = fields;
    body["action"] = "save";
    auto r = this->uiRequest("POST", "/ui/api/projects", body.dump());
    EXPECT_EQ(r.status, 200) << r.body << this->agent->log();
    const Json saved = Json::parse(r.body, nullptr, false);
    return saved.contains("project") && saved["project"].is_object() ? saved["project"].value("id", "") : "";
  }
  void assign(const std::string& key, const std::string& project) {
    auto r = this->uiRequest("POST", "/ui/api/sessions",
                             Json{{"action", "assign_project"}, {"key", key}, {"project", project}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static Json fact(const std::string& source) {
    return {{"kind", "fact"},    {"key", "Office City"},        {"title", "Office"}, {"content", "Lisbon"},
            {"source", source},  {"source_date", "2026-01-02"}, {"reason", "r"}};
  }

  const PgliteServer* pg_ = nullptr;
  std::string project_;
};

}  // namespace kelto::testing
