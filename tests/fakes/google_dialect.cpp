// Google's OAuth token endpoint, Gmail profile, messages and labels, and Calendar list as the
// fake server speaks them.
#include "fakes/google_dialect.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/http_common.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/fake_script.hpp"

namespace kelto::testing::google {

using nlohmann::json;

namespace {

// Plays Google's OAuth, Gmail and Calendar endpoints from state in memory. A code enters through
// consent() or expectCode(), token() trades it for an access token, and the mail and calendar
// routes accept the bearer tokens found in access_. Tests fill and inspect the same state through
// the setters and getters. Handlers and test methods share mu_, and helpers such as authorized()
// and calendarEvents() expect it to be held. The route handlers capture this, so a FakeGoogle must
// stay alive and in place while its server answers.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

// Another scheme or no header gives an empty string, which matches none of the tokens token()
// issues.
std::string bearer(const RecordedRequest& req) {
  const std::string value = req.header("Authorization");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

ScriptedResponse oauthError(int status, std::string_view error) {
  return jsonAnswer(status, json{{"error", error}});
}

constexpr std::string_view kGmail = "/gmail/v1/users/me";

// The first value of a repeated key wins, and a missing key looks the same as an empty one.
std::string queryValue(const RecordedRequest& req, std::string_view key) {
  for (const auto& [k, v] : http::parseQuery(req.rawQuery)) {
    if (k == key) return v;
  }
  return {};
}

// A payload without bodies and sub-parts, as format=metadata answers.
json metadataOnly(json m) {
  // m is a copy, so the stored message keeps its parts and body.
  if (m.contains("payload") && m["payload"].is_object()) {
    m["payload"].erase("parts");
    m["payload"]["body"] = {{"size", 0}};
  }
  return m;
}

// The message must have an "id": operator[] on a const json cannot add a missing key.
json summary(const json& m) {
  return {{"id", m["id"]}, {"threadId", m.value("threadId", "")}, {"labelIds", m.value("labelIds", json::array())}};
}

}  // namespace

FakeGoogle::FakeGoogle(FakeModelServer& server) {
  server.route("POST", "/token", [this](const RecordedRequest& req) { return token(req); });
  server.route("GET", "/auth", [this](const RecordedRequest& req) { return consent(req); });
  server.route("GET", "/gmail/v1/users/me/profile", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    // A scripted profile answer comes before the token check, so it is given even to a request
    // without a valid token.
    if (profile_) return *profile_;
    if (std::ranges::find(access_, bearer(req)) == access_.end())
      return oauthError(401, "invalid_token");
    // The account picked at consent wins over the general address, which lets several accounts be
    // signed in at once.
    auto picked = tokenEmail_.find(bearer(req));
    return jsonAnswer(200, json{{"emailAddress", picked != tokenEmail_.end() ? picked->second : email_},
                                {"messagesTotal", 0}});
  });
  server.route("GET", "/calendar/v3/users/me/calendarList", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    if (std::ranges::find(access_, bearer(req)) == access_.end())
      return oauthError(401, "invalid_token");
    size_t page = 0;
    for (const auto& [k, v] : http::parseQuery(req.rawQuery)) {
      // Page tokens are "p" plus a page index. With five calendars and two per page, the first
      // page names "p1", that one names "p2", and "p2" holds the last calendar and names none.
      if (k == "pageToken" && v.size() > 1) page = std::stoul(v.substr(1));
    }
    json items = json::array();
    for (size_t i = page * perPage_; i < calendars_.size() && i < (page + 1) * perPage_; ++i) items.push_back(calendars_[i]);
    json body{{"kind", "calendar#calendarList"}, {"items", items}};
    if ((page + 1) * perPage_ < calendars_.size()) body["nextPageToken"] = "p" + std::to_string(page + 1);
    return jsonAnswer(200, body);
  });
  gmailRoutes(server);
  calendarRoutes(server);
}

// Does not lock; the caller holds mu_. Only membership in access_ counts, so a token stays good
// however short its announced lifetime.
bool FakeGoogle::authorized(const RecordedRequest& req) const {
  return std::ranges::find(access_, bearer(req)) != access_.end();
}

void FakeGoogle::gmailRoutes(FakeModelServer& server) {
  const std::string base(kGmail);
  server.route("GET", base + "/labels", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    if (!authorized(req)) return oauthError(401, "invalid_token");
    return jsonAnswer(200, json{{"labels",
                                 {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                                  {{"id", "UNREAD"}, {"name", "UNREAD"}, {"type", "system"}},
                                  {{"id", "Label_1"}, {"name", "Clients"}, {"type", "user"}}}}});
  });
  server.route("GET", base + "/messages", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    if (!authorized(req)) return oauthError(401, "invalid_token");
    // A scripted list body replaces paging altogether, but unlike the profile answer it still
    // needs a valid token.
    if (list_) return jsonAnswer(200, *list_);
    // The leading 0 makes a missing maxResults parse as 0 where stoul would throw on an empty
    // string. "025" is still read as 25, since the base is ten.
    const size_t max = std::stoul("0" + queryValue(req, "maxResults"));
    const std::string page = queryValue(req, "pageToken");
    const size_t from = page.empty() ? 0 : std::stoul(page);
    json ids = json::array();
    // Counts from the back, so the message added last is listed first. With five messages,
    // maxResults 2 and pageToken 2, this lists indexes 2 and 1, and the next token is "4".
    for (size_t i = from; i < messages_.size() && ids.size() < max; ++i)
      ids.push_back({{"id", messages_[messages_.size() - 1 - i]["id"]}, {"threadId", "t"}});
    json body{{"messages", ids}, {"resultSizeEstimate", messages_.size()}};
    if (from + ids.size() < messages_.size()) body["nextPageToken"] = std::to_string(from + ids.size());
    return jsonAnswer(200, body);
  });
  server.route("GET", base + "/messages/*", [this](const RecordedRequest& req) { return message(req); });
  server.route("POST", base + "/messages/*", [this](const RecordedRequest& req) { return change(req); });
  // This path also fits the wildcard above. There change() would take "send" for a message id.
  server.route("POST", base + "/messages/send", [this](const RecordedRequest& req) { return send(req); });
  managementRoutes(server, base);
}

namespace {

json notFound() { return json{{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}}; }

// "/labels/Label_1" gives "Label_1".
std::string lastSegment(const RecordedRequest& req) { return req.path.substr(req.path.rfind('/') + 1); }

// The pointer reaches into the vector, so it is valid only until the list grows or shrinks. Null
// means no such id.
json* byID(std::vector<json>& list, const std::string& id) {
  for (json& item : list) {
    if (item.value("id", "") == id) return &item;
  }
  return nullptr;
}

}  // namespace

void FakeGoogle::managementRoutes(FakeModelServer& server, const std::string& base) {
  // Runs from the constructor, so labels added by addLabel() come after these two.
  labels_ = {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
             {{"id", "Label_1"}, {"name", "Clients"}, {"type", "user"}}};
  // Wraps a handler with the lock and the token check. The handler runs with mu_ held, so it uses
  // the members directly and does not lock again. The returned lambda owns its copy of f and does
  // not depend on this local.
  const auto guarded = [this](std::function<ScriptedResponse(const RecordedRequest&)> f) {
    return [this, f = std::move(f)](const RecordedRequest& req) {
      std::lock_guard l(mu_);
      if (!authorized(req)) return oauthError(401, "invalid_token");
      return f(req);
    };
  };
  server.route("POST", base + "/labels", guarded([this](const RecordedRequest& req) {
    json label = req.json();
    // made_ is shared by labels, drafts and filters, so numbers within one kind rise but may skip.
    // With made_ at 4 the new label is Label_105; the offset keeps new ids away from the seeded
    // Label_1.
    label["id"] = "Label_" + std::to_string(++made_ + 100);
    label["type"] = "user";
    labels_.push_back(label);
    return jsonAnswer(200, label);
  }));
  server.route("*", base + "/labels/*", guarded([this](const RecordedRequest& req) {
    json* label = byID(labels_, lastSegment(req));
    if (!label) return jsonAnswer(404, notFound());
    if (req.method == "DELETE") return ScriptedResponse{.status = 204};
    // update() overwrites the top-level members given and keeps the others.
    if (req.method == "PATCH") label->update(req.json());
    return jsonAnswer(200, *label);
  }));
  // Creates a draft when id is empty and replaces the one with that id otherwise. The handlers
  // hold it by value because they outlive this function.
  const auto storeDraft = [this](const RecordedRequest& req, const std::string& id) {
    const json body = req.json();
    const json message = body.value("message", json::object());
    auto raw = base64Decode(message.value("raw", ""), Base64::kRawURL);
    // Text that does not decode is stored as an empty string, so draftRaw() has one entry per
    // store request, in order.
    draftRaw_.push_back(raw ? *raw : std::string());
    const std::string n = std::to_string(++made_);
    // The message id is new on each store, so replacing a draft keeps the draft's id but changes
    // its message's id.
    json draft{{"id", id.empty() ? "d" + n : id},
               {"message", {{"id", "dm" + n}, {"threadId", message.value("threadId", "t-d" + n)}}}};
    if (json* old = byID(drafts_, draft["id"])) {
      *old = draft;
    } else {
      drafts_.push_back(draft);
    }
    return jsonAnswer(200, draft);
  };
  server.route("GET", base + "/drafts", guarded([this](const RecordedRequest&) {
    json list = json::array();
    for (const json& d : drafts_) list.push_back({{"id", d["id"]}, {"message", {{"id", d["message"]["id"]}}}});
    return jsonAnswer(200, json{{"drafts", list}, {"resultSizeEstimate", drafts_.size()}});
  }));
  server.route("POST", base + "/drafts", guarded([storeDraft](const RecordedRequest& req) { return storeDraft(req, ""); }));
  server.route("POST", base + "/drafts/send", guarded([this](const RecordedRequest& req) {
    json* d = byID(drafts_, req.json().value("id", ""));
    if (!d) return jsonAnswer(404, notFound());
    return jsonAnswer(200, (*d)["message"]);
  }));
  server.route("*", base + "/drafts/*", guarded([this, storeDraft](const RecordedRequest& req) {
    const std::string id = lastSegment(req);
    json* d = byID(drafts_, id);
    // Checked before the method, so a PUT to an unknown id answers 404 and creates no draft.
    if (!d) return jsonAnswer(404, notFound());
    if (req.method == "PUT") return storeDraft(req, id);
    if (req.method == "DELETE") return ScriptedResponse{.status = 204};
    return jsonAnswer(200, *d);
  }));
  server.route("GET", base + "/settings/filters", guarded([this](const RecordedRequest&) {
    return jsonAnswer(200, json{{"filter", filters_}});
  }));
  server.route("POST", base + "/settings/filters", guarded([this](const RecordedRequest& req) {
    json filter = req.json();
    filter["id"] = "f" + std::to_string(++made_ + 100);
    filters_.push_back(filter);
    return jsonAnswer(200, filter);
  }));
  server.route("*", base + "/settings/filters/*", guarded([this](const RecordedRequest& req) {
    const std::string id = lastSegment(req);
    json* f = byID(filters_, id);
    if (!f) return jsonAnswer(404, notFound());
    if (req.method == "DELETE") {
      // The pointer's distance from the start of the storage is the index to erase. f is not valid
      // afterwards.
      filters_.erase(filters_.begin() + (f - filters_.data()));
      return ScriptedResponse{.status = 204};
    }
    return jsonAnswer(200, *f);
  }));
}

void FakeGoogle::addLabel(json label) {
  std::lock_guard l(mu_);
  labels_.push_back(std::move(label));
}

void FakeGoogle::addDraft(json draft) {
  std::lock_guard l(mu_);
  drafts_.push_back(std::move(draft));
}

std::vector<std::string> FakeGoogle::draftRaw() const {
  std::lock_guard l(mu_);
  return draftRaw_;
}

void FakeGoogle::addFilter(json filter) {
  std::lock_guard l(mu_);
  filters_.push_back(std::move(filter));
}

ScriptedResponse FakeGoogle::message(const RecordedRequest& req) {
  std::lock_guard l(mu_);
  if (!authorized(req)) return oauthError(401, "invalid_token");
  const std::string id = req.path.substr(req.path.rfind('/') + 1);
  // Attachment paths reach this handler too, and their last segment is the attachment id. The
  // record is found by that id alone; the message id in the path is not compared.
  if (const size_t at = req.path.find("/attachments/"); at != std::string::npos) {
    auto it = attachments_.find(id);
    if (it != attachments_.end()) return jsonAnswer(200, it->second);
    return jsonAnswer(404, json{{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
  }
  for (const json& m : messages_) {
    // Any format but "full", including none, gets the version without bodies.
    if (m["id"] == id) return jsonAnswer(200, queryValue(req, "format") == "full" ? m : metadataOnly(m));
  }
  return jsonAnswer(404, json{{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
}

void FakeGoogle::addAttachment(const std::string& attachmentID, json record) {
  std::lock_guard l(mu_);
  attachments_[attachmentID] = std::move(record);
}

ScriptedResponse FakeGoogle::change(const RecordedRequest& req) {
  std::lock_guard l(mu_);
  if (!authorized(req)) return oauthError(401, "invalid_token");
  // ".../messages/m1/modify" leaves "m1/modify", split into id "m1" and verb "modify". Without a
  // slash the whole rest is the id and the verb stays empty, which ends in the unknown verb answer
  // if the message exists.
  const std::string rest = req.path.substr(std::string(kGmail).size() + std::string("/messages/").size());
  const size_t slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  const std::string verb = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  const json body = req.json();
  for (json& m : messages_) {
    if (m["id"] != id) continue;
    // Works on a copy that is written back only after a known verb, so an unknown one leaves the
    // message as it was.
    json labels = m.value("labelIds", json::array());
    const auto drop = [&](const json& label) {
      labels.erase(std::remove(labels.begin(), labels.end(), label), labels.end());
    };
    if (verb == "trash" || verb == "untrash") {
      // Dropping the label before adding it keeps it from being listed twice, and for untrash the
      // drop is all there is to do.
      drop("TRASH");
      if (verb == "trash") labels.push_back("TRASH");
    } else if (verb == "modify") {
      // Removals run first, so a label in both lists ends up set. From INBOX and UNREAD, removing
      // UNREAD and adding Label_1 gives INBOX and Label_1.
      for (const char* key : {"removeLabelIds", "addLabelIds"}) {
        if (!body.contains(key) || !body[key].is_array()) continue;
        for (const json& label : body[key]) {
          drop(label);
          if (std::string(key) == "addLabelIds") labels.push_back(label);
        }
      }
    } else {
      return jsonAnswer(404, json{{"error", "unknown verb"}});
    }
    m["labelIds"] = labels;
    return jsonAnswer(200, summary(m));
  }
  return jsonAnswer(404, json{{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
}

ScriptedResponse FakeGoogle::send(const RecordedRequest& req) {
  std::lock_guard l(mu_);
  if (!authorized(req)) return oauthError(401, "invalid_token");
  const json body = req.json();
  // The type checks guard the get, so a missing or non-string raw takes the same 400 path as text
  // that does not decode.
  auto raw = body.is_object() && body.contains("raw") && body["raw"].is_string()
                 ? base64Decode(body["raw"].get<std::string>(), Base64::kRawURL)
                 : Result<std::string>(fail("no raw"));
  if (!raw) return jsonAnswer(400, json{{"error", {{"code", 400}, {"message", "Invalid raw"}}}});
  // Both lists grow together and only for accepted messages, so the same index in sentRaw() and
  // sentBodies() means the same send. The count after the push numbers the answer, starting at
  // sent-1.
  sentRaw_.push_back(*raw);
  sentBodies_.push_back(body);
  const std::string n = std::to_string(sentRaw_.size());
  return jsonAnswer(200, json{{"id", "sent-" + n}, {"threadId", body.value("threadId", "thread-sent-" + n)},
                              {"labelIds", {"SENT"}}});
}

ScriptedResponse FakeGoogle::token(const RecordedRequest& req) {
  const auto form = http::parseQuery(req.body);
  const std::string grant = formValue(form, "grant_type");
  std::lock_guard l(mu_);
  // Recorded before any check, so grants() counts refused requests too.
  grantTypes_.push_back(grant);
  if (req.header("Content-Type") != "application/x-www-form-urlencoded") return oauthError(400, "invalid_request");
  std::optional<std::string> consented;
  std::string email;
  if (grant == "authorization_code") {
    auto it = std::ranges::find(codes_, formValue(form, "code"), &Expected::code);
    if (it == codes_.end()) return oauthError(400, "invalid_grant");
    // PKCE with S256: the challenge stored with the code must equal the unpadded base64url form of
    // the verifier's SHA-256, 43 characters for the 32 bytes.
    const auto digest = sha256(formValue(form, "code_verifier"));
    const std::string challenge =
        base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), Base64::kRawURL);
    // A mismatch returns before the erase, so the code can still be redeemed with the right
    // verifier and redirect address.
    if (challenge != it->challenge || formValue(form, "redirect_uri") != it->redirectURI)
      return oauthError(400, "invalid_grant");
    // Copied out first, because the erase below invalidates the iterator.
    consented = it->scope;
    email = it->email;
    codes_.erase(it);  // a code is good once
  } else if (grant == "refresh_token") {
    // The value is the HTTP status to refuse with; 0 means refreshes are served.
    if (refuseRefresh_ != 0) return oauthError(refuseRefresh_, "invalid_grant");
    const std::string old = formValue(form, "refresh_token");
    if (std::ranges::find(refresh_, old) == refresh_.end()) return oauthError(400, "invalid_grant");
    // Carries the account over from the refresh token, so the new access token answers for the
    // same address.
    if (auto picked = tokenEmail_.find(old); picked != tokenEmail_.end()) email = picked->second;
  } else {
    return oauthError(400, "unsupported_grant_type");
  }
  // access_ only grows here, so its size gives each token a number of its own.
  const std::string n = std::to_string(access_.size() + 1);
  json body{{"access_token", "ya29.fake-access-" + n}, {"expires_in", expiresIn_}, {"token_type", "Bearer"}};
  access_.push_back(body["access_token"]);
  if (!email.empty()) tokenEmail_[body["access_token"]] = email;
  // The scope set by grantScope() wins, then the one asked for at consent, then the one in this
  // form. A code from expectCode() has no scope and falls through to the form.
  body["scope"] = scope_ ? *scope_ : consented ? *consented : formValue(form, "scope");
  // Only a code exchange hands out a refresh token; a refresh leaves the client with the one it
  // has.
  if (!withholdRefresh_ && grant == "authorization_code") {
    body["refresh_token"] = "1//fake-refresh-" + n;
    refresh_.push_back(body["refresh_token"]);
    if (!email.empty()) tokenEmail_[body["refresh_token"]] = email;
  }
  return jsonAnswer(200, body);
}

// Consents at once: there is no page, just a redirect with a fresh code that token() will accept.
ScriptedResponse FakeGoogle::consent(const RecordedRequest& req) {
  const std::string redirect = queryValue(req, "redirect_uri");
  if (redirect.empty()) return oauthError(400, "invalid_request");
  std::lock_guard l(mu_);
  const std::string code = "consent-" + std::to_string(++consents_);
  // The fake_email parameter picks the account. When it is empty, no address is tied to the tokens
  // and the profile shows the general one.
  codes_.push_back({code, queryValue(req, "code_challenge"), redirect, queryValue(req, "scope"),
                    queryValue(req, "fake_email")});
  ScriptedResponse answer{.status = 302};
  // Both values are escaped so that an "&" or "=" inside them stays part of the value.
  return answer.header("Location", redirect + "?state=" + queryEscape(queryValue(req, "state")) +
                                       "&code=" + queryEscape(code));
}

// Registers a code without a visit to /auth. The challenge must already be in its hashed form, as
// token() compares it with the digest it computes.
void FakeGoogle::expectCode(const std::string& code, const std::string& challenge, const std::string& redirectURI) {
  std::lock_guard l(mu_);
  codes_.push_back({code, challenge, redirectURI, std::nullopt, ""});
}
void FakeGoogle::grantScope(std::optional<std::string> scope) {
  std::lock_guard l(mu_);
  scope_ = std::move(scope);
}
void FakeGoogle::withholdRefreshToken(bool withhold) {
  std::lock_guard l(mu_);
  withholdRefresh_ = withhold;
}
// Changes only the lifetime announced in later token answers.
void FakeGoogle::expiresIn(int seconds) {
  std::lock_guard l(mu_);
  expiresIn_ = seconds;
}
void FakeGoogle::refuseRefresh(int status) {
  std::lock_guard l(mu_);
  refuseRefresh_ = status;
}
void FakeGoogle::profileEmail(std::string email) {
  std::lock_guard l(mu_);
  email_ = std::move(email);
}
// perPage must be above zero: with 0 each page would be empty and still name a next one as long as
// there are calendars.
void FakeGoogle::calendars(std::vector<json> items, size_t perPage) {
  std::lock_guard l(mu_);
  calendars_ = std::move(items);
  perPage_ = perPage;
}
void FakeGoogle::profileAnswer(std::optional<ScriptedResponse> answer) {
  std::lock_guard l(mu_);
  profile_ = std::move(answer);
}
// The order of the calls is the order of age: the listing treats the last message added as the
// newest. The resource needs an "id", by which the handlers find it.
void FakeGoogle::addMessage(json resource) {
  std::lock_guard l(mu_);
  messages_.push_back(std::move(resource));
}
void FakeGoogle::listAnswer(std::optional<json> body) {
  std::lock_guard l(mu_);
  list_ = std::move(body);
}
std::vector<std::string> FakeGoogle::sentRaw() const {
  std::lock_guard l(mu_);
  return sentRaw_;
}
std::vector<json> FakeGoogle::sentBodies() const {
  std::lock_guard l(mu_);
  return sentBodies_;
}
// Access tokens in order of issue, followed by the refresh tokens.
std::vector<std::string> FakeGoogle::issuedSecrets() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out = access_;
  out.insert(out.end(), refresh_.begin(), refresh_.end());
  return out;
}
size_t FakeGoogle::grants(const std::string& grantType) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::ranges::count(grantTypes_, grantType));
}

void registerScript(ScriptLoader& loader) {
  loader.addSection("google", [](const json& v, FakeModelServer& server) -> Status {
    if (!v.is_object()) return fail("google must be an object");
    // The fake answers as long as the server serves: the tool's server lives until it exits.
    static std::vector<std::unique_ptr<FakeGoogle>> kept;
    // Created before the options are read, so the routes exist even for an empty object, and they
    // still point to a live fake if an option is refused.
    auto& g = kept.emplace_back(std::make_unique<FakeGoogle>(server));
    std::string email;
    TRY(readField(v, "email", email));
    if (!email.empty()) g->profileEmail(email);
    if (auto it = v.find("calendars"); it != v.end()) {
      if (!it->is_array()) return fail("calendars must be a list");
      g->calendars(it->get<std::vector<json>>());
    }
    return {};
  });
}

void FakeGoogle::addEvent(const std::string& calendar, json event) {
  std::lock_guard l(mu_);
  // An etag given by the test is kept. Otherwise the next version number makes one, with the
  // double quotes as part of the value.
  if (!event.contains("etag")) event["etag"] = "\"v" + std::to_string(++versions_) + "\"";
  events_[calendar].push_back(std::move(event));
}

// Returns a copy, and uses find so that asking about an unknown calendar does not create it.
std::optional<json> FakeGoogle::event(const std::string& calendar, const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = events_.find(calendar);
  if (it == events_.end()) return std::nullopt;
  for (const json& e : it->second) {
    if (e.value("id", "") == id) return e;
  }
  return std::nullopt;
}

void FakeGoogle::calendarRoutes(FakeModelServer& server) {
  server.route("*", "/calendar/v3/calendars/*", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    if (!authorized(req)) return oauthError(401, "invalid_token");
    return calendarEvents(req);
  });
}

// The caller holds mu_ and has checked the token.
ScriptedResponse FakeGoogle::calendarEvents(const RecordedRequest& req) {
  // The undecoded target keeps an encoded "/" inside one segment.
  std::string target = req.target.substr(0, req.target.find('?'));
  std::vector<std::string> parts;
  // The bound includes the end of the string, so a trailing "/" yields a last empty segment.
  // "/calendar/v3/calendars/a%2Fb/events" gives six parts, the fifth being "a/b". A segment that
  // does not decode becomes empty.
  for (size_t at = 0; at <= target.size();) {
    const size_t next = std::min(target.find('/', at), target.size());
    std::string segment;
    if (!http::percentDecode(target.substr(at, next - at), segment)) segment.clear();
    parts.push_back(std::move(segment));
    at = next + 1;
  }
  // "", "calendar", "v3", "calendars", cid, "events"[, eid]
  if (parts.size() < 6 || parts[5] != "events") return jsonAnswer(404, notFound());
  // An unknown calendar is created empty here, so listing it gives no events rather than a 404.
  std::vector<json>& list = events_[parts[4]];
  const auto bad = [](std::string_view why) {
    return jsonAnswer(400, json{{"error", {{"code", 400}, {"message", why}}}});
  };
  if (parts.size() == 6 && req.method == "GET") {
    // The time bounds must be present but do not filter: events come in the order they were added.
    for (const char* key : {"timeMin", "timeMax", "maxResults"}) {
      if (queryValue(req, key).empty()) return bad(std::string("missing ") + key);
    }
    if (queryValue(req, "singleEvents") != "true" || queryValue(req, "orderBy") != "startTime")
      return bad("expected singleEvents=true&orderBy=startTime");
    const size_t max = std::stoul(queryValue(req, "maxResults"));
    const std::string page = queryValue(req, "pageToken");
    const size_t from = page.empty() ? 0 : std::stoul(page);
    json items = json::array();
    for (size_t i = from; i < list.size() && items.size() < max; ++i) items.push_back(list[i]);
    json body{{"kind", "calendar#events"}, {"items", items}};
    // The token is the index of the next event. With three events and maxResults 2 the first page
    // names "2", and the page from there holds one event and names none.
    if (from + items.size() < list.size()) body["nextPageToken"] = std::to_string(from + items.size());
    return jsonAnswer(200, body);
  }
  if (parts.size() == 6 && req.method == "POST") {
    if (queryValue(req, "sendUpdates").empty()) return bad("missing sendUpdates");
    json e = req.json();
    if (!e.is_object() || !e.contains("id")) return bad("missing id");
    // Replaces any etag the client sent, so the version is the server's own.
    e["etag"] = "\"v" + std::to_string(++versions_) + "\"";
    list.push_back(e);
    return jsonAnswer(200, e);
  }
  if (parts.size() != 7) return jsonAnswer(404, notFound());
  json* e = byID(list, parts[6]);
  if (!e) return jsonAnswer(404, notFound());
  if (req.method == "GET") return jsonAnswer(200, *e);
  // A change must name the current etag, so a client holding an outdated copy gets 412. This comes
  // before the method is looked at, so an unsupported method with a stale etag gets 412 too, not
  // 405.
  if (req.header("If-Match") != e->value("etag", ""))
    return jsonAnswer(412, json{{"error", {{"code", 412}, {"message", "Precondition Failed"}}}});
  if (req.method == "PATCH") {
    // JSON merge patch: null removes a member and nested objects merge. The new etag is set
    // afterwards, so the patch cannot choose it.
    e->merge_patch(req.json());
    (*e)["etag"] = "\"v" + std::to_string(++versions_) + "\"";
    return jsonAnswer(200, *e);
  }
  if (req.method == "DELETE") {
    // e points into this list and must not be used once the erase has run.
    std::erase_if(list, [&](const json& x) { return x.value("id", "") == parts[6]; });
    return ScriptedResponse{.status = 204};
  }
  return jsonAnswer(405, notFound());
}

}  // namespace kelto::testing::google
