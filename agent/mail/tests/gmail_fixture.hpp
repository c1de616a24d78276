// A standalone agent's conversation "webui:m1" in project P1 with a working directory, Google
// accounts connected through the fake, and the mail tools called as the tool gate calls them.
#pragma once

#include <string>

#include "base/crypto.hpp"
#include "core/request_context.hpp"
#include "mail/email_tools.hpp"
#include "mail/gmail_executor.hpp"
#include "mail/tests/mail_fixture.hpp"

namespace kelto::testing {

inline constexpr std::string_view kConversation = "webui:m1";

class GmailToolTest : public MailAPITest {
 protected:
  void SetUp() override {
    MailAPITest::SetUp();
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    project_ = saveNamed("P1");
    assign(kConversation, project_);
    exec("UPDATE session_meta SET workspace_dir=? WHERE session_key=?", dbArgs(workspace_.path(), kConversation));
  }

  // Connects the address through the sign-in and grants it to P1; returns its account id.
  std::string grant(const std::string& mode, const std::string& email = "user@example.com") {
    if (rows("SELECT id FROM gmail_settings").empty()) importClient();
    google_->profileEmail(email);
    Callback c = connect({{"mode", "full"}}, "code-" + std::to_string(++codes_));
    EXPECT_EQ(c.status, 200) << c.body;
    auto ids = rows("SELECT id FROM gmail_accounts WHERE email=?", dbArgs(email));
    if (ids.empty()) return {};
    Answer a = post({{"action", "grant"}, {"account_id", ids[0]}, {"project_id", project_}, {"mode", mode}});
    EXPECT_EQ(a.status, 200) << a.body;
    return ids[0];
  }

  Context ctx() const { return withSessionKeyValue(Context(), std::string(kConversation)); }
  Result<std::string> gmail(std::string_view tool, const nlohmann::json& args = nlohmann::json::object()) {
    return executeGmail(ctx(), tool, args.dump());
  }
  Result<std::string> email(std::string_view tool, const nlohmann::json& args = nlohmann::json::object()) {
    return executeEmail(ctx(), tool, args.dump());
  }
  static std::string errorOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().text(); }
  static nlohmann::json jsonOf(const Result<std::string>& r) {
    return r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
  }

  // The Gmail API requests the fake saw after the sign-ins, as "METHOD path?query".
  std::vector<std::string> gmailCalls() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests("*", "/gmail/v1/users/me/*")) {
      if (r.path.ends_with("/profile")) continue;
      out.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    }
    return out;
  }

  // A message resource with top-level headers and a plain body.
  static nlohmann::json message(const std::string& id, const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body = "text", const std::string& thread = "thread-1") {
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [k, v] : headers) h.push_back({{"name", k}, {"value", v}});
    return {{"id", id},
            {"threadId", thread},
            {"snippet", body.substr(0, 20)},
            {"labelIds", {"INBOX", "UNREAD"}},
            {"payload",
             {{"mimeType", "text/plain"},
              {"filename", ""},
              {"headers", h},
              {"body", {{"size", body.size()}, {"data", base64Encode(body, Base64::kURL)}}}}}};
  }

  std::string project_;
  TempDir workspace_;
  int codes_ = 0;
};

}  // namespace kelto::testing
