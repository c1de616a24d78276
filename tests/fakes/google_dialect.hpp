// Google's OAuth token endpoint, Gmail profile, messages and labels, and Calendar list as the
// fake server speaks them, and the Calendar event routes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;
}

namespace kelto::testing::google {

// Scripts the routes on a fake server: POST /token (authorization_code and refresh_token
// grants), GET /gmail/v1/users/me/profile, GET /calendar/v3/users/me/calendarList, and under
// /gmail/v1/users/me GET /labels, GET /messages (list), GET /messages/{id}?format=metadata|full,
// GET /messages/{id}/attachments/{attachmentId}, the label, draft and filter routes below,
// POST /messages/{id}/modify|trash|untrash and POST /messages/send. Tokens it issues are
// "ya29.fake-access-<n>" and "1//fake-refresh-<n>"; the Gmail routes answer 401 to any other.
// GET /auth plays the consent page for a test that acts as the browser: the person agrees to
// every scope asked and is sent back to the sign-in's redirect URI with a fresh code; the query
// key fake_email picks the account whose address the profile then answers for its tokens.
class FakeGoogle {
 public:
  explicit FakeGoogle(FakeModelServer& server);

  // A code the browser will bring back, with the PKCE challenge and redirect URI of its sign-in.
  void expectCode(const std::string& code, const std::string& challenge, const std::string& redirectURI);

  // What the next answers hold (guarded; set them any time).
  void grantScope(std::optional<std::string> scope);  // none: the scope the request names (empty on a code grant)
  void withholdRefreshToken(bool withhold);
  void expiresIn(int seconds);
  void refuseRefresh(int status);  // 0: accept
  void profileEmail(std::string email);
  // Calendar list pages: page i answers with nextPageToken "p<i+1>" unless it is the last.
  void calendars(std::vector<nlohmann::json> items, size_t perPage = 250);
  // Replaces the profile's answer (401, 403, 3xx, oversized or dropped).
  void profileAnswer(std::optional<ScriptedResponse> answer);

  // A message resource (id, threadId, labelIds, payload) the mailbox holds, newest last; the
  // listing returns them newest first. format=metadata answers without bodies and sub-parts.
  void addMessage(nlohmann::json resource);
  // The body record GET /messages/{id}/attachments/{attachmentId} answers (data, size), for any
  // message the mailbox holds.
  void addAttachment(const std::string& attachmentID, nlohmann::json record);
  // Labels GET /labels/{id} answers (INBOX as a system label and Label_1 as a user label are
  // there from the start); POST /labels answers the body with the id "Label_<n>", PATCH the label
  // with the body merged, DELETE 204.
  void addLabel(nlohmann::json label);
  // Drafts ({id, message}) for GET /drafts and /drafts/{id}; POST /drafts and PUT /drafts/{id}
  // store the decoded raw message (see draftRaw) under "d<n>" or the same id with a new message
  // id; DELETE answers 204, POST /drafts/send the draft's message.
  void addDraft(nlohmann::json draft);
  std::vector<std::string> draftRaw() const;
  // Filters as given (unknown keys too) for GET /settings/filters[/{id}]; POST stores the body
  // under "f<n>", DELETE removes it.
  void addFilter(nlohmann::json filter);
  // Replaces the listing's answer (ids Gmail should not return, more ids than asked).
  void listAnswer(std::optional<nlohmann::json> body);
  // The decoded raw messages and the request bodies of the sends so far.
  std::vector<std::string> sentRaw() const;
  std::vector<nlohmann::json> sentBodies() const;

  // Events of a calendar under /calendar/v3/calendars/{cid}/events: the listing checks its query
  // (400 without timeMin, timeMax, singleEvents=true, orderBy=startTime and maxResults) and
  // answers up to maxResults items with nextPageToken; GET /{eid} answers the event; POST needs
  // sendUpdates and an id in the body and stores it; PATCH merges the body and DELETE removes,
  // both answering 412 unless If-Match is the event's etag. Each stored version gets a new etag
  // "v<n>" in quotes unless the given event has one.
  void addEvent(const std::string& calendar, nlohmann::json event);
  std::optional<nlohmann::json> event(const std::string& calendar, const std::string& id) const;

  // Every access and refresh token issued so far.
  std::vector<std::string> issuedSecrets() const;
  size_t grants(const std::string& grantType) const;

 private:
  ScriptedResponse token(const RecordedRequest& req);
  ScriptedResponse consent(const RecordedRequest& req);
  void gmailRoutes(FakeModelServer& server);
  ScriptedResponse message(const RecordedRequest& req);
  ScriptedResponse change(const RecordedRequest& req);
  ScriptedResponse send(const RecordedRequest& req);
  void managementRoutes(FakeModelServer& server, const std::string& base);
  void calendarRoutes(FakeModelServer& server);
  ScriptedResponse calendarEvents(const RecordedRequest& req);  // mu_ held
  bool authorized(const RecordedRequest& req) const;  // mu_ held

  mutable std::mutex mu_;
  struct Expected {
    std::string code, challenge, redirectURI;
    std::optional<std::string> scope;  // consented on the fake's page
    std::string email;                 // the account picked there, "" for the default
  };
  std::vector<Expected> codes_;
  std::optional<std::string> scope_;
  bool withholdRefresh_ = false;
  int expiresIn_ = 3600;
  int refuseRefresh_ = 0;
  std::string email_ = "user@example.com";
  std::vector<nlohmann::json> calendars_;
  size_t perPage_ = 250;
  std::optional<ScriptedResponse> profile_;
  std::vector<std::string> access_, refresh_;
  std::map<std::string, std::string> tokenEmail_;  // tokens of an account picked on the consent page
  size_t consents_ = 0;
  std::vector<std::string> grantTypes_;
  std::vector<nlohmann::json> messages_;
  std::optional<nlohmann::json> list_;
  std::map<std::string, nlohmann::json> attachments_;
  std::vector<nlohmann::json> labels_;
  std::vector<nlohmann::json> drafts_;
  std::vector<std::string> draftRaw_;
  std::vector<nlohmann::json> filters_;
  size_t made_ = 0;  // ids handed out by the create routes
  std::map<std::string, std::vector<nlohmann::json>> events_;
  size_t versions_ = 0;
  std::vector<std::string> sentRaw_;
  std::vector<nlohmann::json> sentBodies_;
};

// The script section "google": {"email": text, "calendars": [calendar list entries]} serves a
// FakeGoogle on the fake_llm tool's server.
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::google
