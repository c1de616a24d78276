// The request metadata of Plimbo and the maker's hosts: tokens, path workflows, tagging and the
// headers the transport sets or strips.
#include "models/plimbo_meta.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "models/plimbo_session.hpp"
#include "models/provider_identity.hpp"
#include "models/tests/memory_body.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

http::ClientRequest clientRequest(std::string method, std::string url) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Letters are lowered, apostrophes vanish, and a run of other characters outside the alphabet
// becomes one "-". A "-" in the input is kept as it is, so "a -b" gives two. The default is used
// when nothing is left.
TEST(PlimboMetaTest, TokensKeepOnlyTheSafeAlphabet) {
  struct Case {
    std::string text, def, want;
  };
  const std::string letters70(70, 'x');
  // Leading dots go before the cut to 64 characters: 63 dots and "ab" make 65, and cutting first
  // would leave just "a". Dots at the end stay. The "\x01" literal is split from "control" because
  // a hex escape would otherwise swallow the "c" that follows.
  const Case cases[] = {
      {"Ann\u2019s Mac Mini", "agent", "anns-mac-mini"},
      {"\u2018Bob's\u2019 box", "agent", "bobs-box"},
      {"?!* '", "agent", "agent"},
      {"", "production", "production"},
      {"Staging 2", "production", "staging-2"},
      {"  ..Edge-Case._  ", "", "edge-case._"},
      {"a -b", "", "a--b"},
      {"line\r\nbreak\tand\x01"
       "control",
       "", "line-break-and-control"},
      {"Caf\u00e9 \u00dcber", "", "caf-ber"},
      {letters70, "", std::string(64, 'x')},
      {std::string(63, 'y') + " tail", "", std::string(63, 'y')},  // the cut leaves a "-" at the end
      {std::string(63, '.') + "ab", "d", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(plimboMetaToken(c.text, c.def), c.want) << c.text;
}

// The path is compared without regard to case. "/v1/models/chat/completions" fits both chat and
// catalog, so the chat rule has to be tried first. A path that fits no rule gives an empty string.
TEST(PlimboMetaTest, PathWorkflowsFirstMatchWins) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "chat"},
      {"/V1/Messages", "chat"},
      {"/v1/responses", "chat"},
      {"/v1/embeddings", "embedding"},
      {"/v1/models", "catalog"},
      {"/v1/models/chat/completions", "chat"},
      {"/v1/speech-to-text", "dictation"},
      {"/v1/single-use-token/x", "dictation"},
      {"/elevenlabs/v1/voices", "dictation"},
      {"/api/session-templates", "templates"},
      {"/api/ai/gateway", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plimboWorkflowFromPath(c.path), c.want) << c.path;
}

// The scheme may be missing. User info, port and the brackets of an IPv6 address are dropped, and
// the host is lowered so that results can be compared directly. Text that does not parse, such as
// a port that is not a number, gives an empty string and not a partial host.
TEST(PlimboMetaTest, HostOfURL) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"HTTP://Box.Example:8080/x", "box.example"},
      {"manager.example:9000", "manager.example"},
      {"  h  ", "h"},
      {"http://user:pw@Host/", "host"},
      {"http://[::1]:9/", "::1"},
      {"   ", ""},
      {"http://a b/", ""},
      {"http://h:port/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOfURL(c.text), c.want) << c.text;
}

TEST(PlimboMetaTest, MachineNameComesFromTheVariablesThenTheSystem) {
  testing::ScopedEnv env;
  env.unset("KELTO_HOST_NAME").set("OSTRABEL_HOST_NAME", "Build Box.local").unset("QUORVANEL_HOST_NAME");
  EXPECT_EQ(plimboHostName(), "build-box.local");  // a variable is taken whole
  // OSTRABEL_HOST_NAME still holds "Build Box.local" here. The blank first variable is
  // nevertheless the one chosen and does not pass the search on; if it did, the result would
  // contain a "." and the next check would fail.
  env.set("KELTO_HOST_NAME", "   ");
  std::string system = plimboHostName();  // only blanks: the system's name before its first "."
  EXPECT_EQ(system.find('.'), std::string::npos) << system;
  // The name has already been through the token rules, so applying them again must change nothing.
  EXPECT_EQ(plimboMetaToken(system, ""), system);
}

// Records what reaches the wire instead of sending it.
class RecordingTransport final : public http::Transport {
 public:
  // Each call answers 200 with a small JSON body, so a test sees exactly what the wrapping
  // transport passed on. The request and the context are stored as copies at the same position in
  // both lists.
  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest request) override {
    sent.push_back(request);
    contexts.push_back(ctx);
    http::ClientResponse r;
    r.status = 200;
    r.body = std::make_unique<testing::MemoryBody>("{}");
    return r;
  }
  std::vector<http::ClientRequest> sent;
  std::vector<Context> contexts;
};

// The fixture gives each configured host its own name, so a test can tell which setting caused a
// URL to be tagged. The compat host is the one whose tagging depends on cloudLinked.
class PlimboTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The published configuration is shared by the whole process, so it is saved here and put back
    // in TearDown. Without that, later tests would see these hosts.
    saved_ = *config();
    Config c;
    c.cloudURL = "http://cloud.test:8080";
    c.managerHost = "manager.test:9000";
    c.openaiCompatURL = "https://compat.test/v1";
    c.agentName = "Ann\u2019s Mac Mini";
    publishConfig(c);
    // An environment name set on the machine running the tests would otherwise replace the
    // expected default, "production". All three prefixes have to go, as each is a possible source.
    for (const char* p : {"KELTO_", "OSTRABEL_", "QUORVANEL_"}) env_.unset(std::string(p) + "ENV");
    env_.set("KELTO_HOST_NAME", "box-17");
    wire_ = std::make_shared<RecordingTransport>();
    transport_ = plimboMetaTransport(wire_);
  }
  void TearDown() override {
    // The hooks are global as well. A project hook left behind would break the test that expects
    // no project header.
    setModelSessionHooks({});
    publishConfig(saved_);
  }

  const http::ClientRequest& send(const Context& ctx, const http::ClientRequest& req) {
    auto r = transport_->roundTrip(ctx, req);
    EXPECT_TRUE(r) << r.error().text();
    // The reference points into the vector of sent requests. Another send can move its elements,
    // so finish with one result before making the next request.
    return wire_->sent.back();
  }

  // Looks for the prefix and not for a list of names, so a metadata header added later is caught
  // too.
  static bool hasMetaHeader(const http::Headers& h) {
    for (const auto& [name, value] : h.fields()) {
      if (name.starts_with("X-Plimbo-Meta-")) return true;
    }
    return false;
  }

  Config saved_;
  testing::ScopedEnv env_;
  std::shared_ptr<RecordingTransport> wire_;
  std::shared_ptr<http::Transport> transport_;
};

// Hosts are matched by name: scheme, port and letter case do not matter, as MANAGER.test without
// port 9000 shows. The compat host is tagged only while the configuration is linked, and linking
// does not spread to an unrelated host.
TEST_F(PlimboTransportTest, TaggingCoversPlimboAndTheMakersHosts) {
  struct Case {
    std::string url;
    bool linked, tagged;
  };
  const Case cases[] = {
      {"http://cloud.test/v1/models", false, true},  // any port of cloud_url's host
      {"https://MANAGER.test/api/ai/gateway", false, true},
      {std::string(kMakerAPIBase) + "/v1/x", false, true},
      {"https://eu." + plimboDomain() + "/v1/chat/completions", false, true},
      {"https://compat.test/v1/chat/completions", false, false},
      {"https://compat.test/v1/chat/completions", true, true},
      {"https://other.test/v1/chat/completions", true, false},
      {"file:///v1/chat/completions", false, false},
  };
  for (const auto& c : cases) {
    // Starts from the fixture's configuration and changes one field, because the cases still need
    // its host settings.
    Config cfg = *config();
    cfg.cloudLinked = c.linked;
    publishConfig(cfg);
    EXPECT_EQ(plimboTagged(c.url), c.tagged) << c.url << " linked=" << c.linked;
  }
}

// Three conditions must hold together: the method is exactly "POST", the host is tagged, and the
// path is a chat path or the gateway itself. A path below the gateway does not count, and neither
// does a lower-case method.
TEST_F(PlimboTransportTest, ChatRequestsArePostsToChatPathsOrTheGateway) {
  struct Case {
    std::string method, url;
    bool chat;
  };
  const Case cases[] = {
      {"POST", "http://cloud.test/v1/chat/completions", true},
      {"POST", "http://manager.test/api/ai/gateway", true},
      {"POST", "http://manager.test/api/ai/gateway/x", false},
      {"GET", "http://cloud.test/v1/chat/completions", false},
      {"post", "http://cloud.test/v1/chat/completions", false},
      {"POST", "http://cloud.test/v1/embeddings", false},
      {"POST", "https://compat.test/v1/chat/completions", false},  // not tagged
  };
  for (const auto& c : cases)
    EXPECT_EQ(plimboChatRequest(c.method, c.url), c.chat) << c.method << " " << c.url;
}

TEST_F(PlimboTransportTest, TaggedChatCarriesTheHeaderTableAndTheSessionID) {
  env_.set("KELTO_ENV", "Staging 2");
  // Knows a single conversation and returns an empty string for others, so the project header
  // below also shows that the right session key was passed.
  setModelSessionHooks({.sessionProject = [](std::string_view key) {
    return key == "telegram:42" ? std::string("Q3 \u201cLaunch\u201d Plan") : std::string();
  }});
  http::ClientRequest req = clientRequest("POST", "http://cloud.test:8080/v1/chat/completions");
  req.headers.set("X-Plimbo-Session-Id", "caller-set");
  req.headers.set("X-Plimbo-Meta-App", "other");
  // The identity is already in the context, so the transport can use "sess-1" without a database,
  // which this fixture does not open.
  Context ctx = withValue(withSessionKeyValue(Context::background(), "telegram:42"), plimboIdentityKey,
                          PlimboIdentity{"telegram:42", "sess-1"});

  const auto& out = send(ctx, req);
  // Comparing the whole list of values shows that the caller's "other" was replaced. Reading one
  // value would not reveal a second header of the same name.
  EXPECT_EQ(out.headers.values("X-Plimbo-Meta-App"), std::vector<std::string>{"kelto"});
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Agent"), "anns-mac-mini");
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Environment"), "staging-2");
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Host"), "box-17");
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Project"), "q3-launch-plan");
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Workflow"), "chat");
  EXPECT_EQ(out.headers.values("X-Plimbo-Session-Id"), std::vector<std::string>{"sess-1"});
  ASSERT_NE(wire_->contexts.back().value(plimboIdentityKey), nullptr);
  // The caller's request is as it was.
  EXPECT_EQ(req.headers.get("X-Plimbo-Session-Id"), "caller-set");
  EXPECT_EQ(req.headers.get("X-Plimbo-Meta-App"), "other");
  EXPECT_FALSE(req.headers.has("X-Plimbo-Meta-Agent"));
}

TEST_F(PlimboTransportTest, NonChatRequestsGetMetadataButNoSessionID) {
  http::ClientRequest req = clientRequest("GET", "http://cloud.test/v1/models");
  req.headers.set("X-Plimbo-Session-Id", "caller-set");
  // The host is tagged and a conversation is known, but a GET for the models is not a chat. The
  // caller's session id must be removed and not passed along.
  const auto& out = send(withSessionKeyValue(Context::background(), "telegram:42"), req);
  EXPECT_FALSE(out.headers.has("X-Plimbo-Session-Id"));
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Workflow"), "catalog");
  EXPECT_EQ(out.headers.get("X-Plimbo-Meta-Environment"), "production");
  EXPECT_FALSE(out.headers.has("X-Plimbo-Meta-Project"));  // no hook: no project

  // No workflow of its path: the header is left out.
  const auto& health = send(Context::background(), clientRequest("GET", "http://cloud.test/health"));
  EXPECT_FALSE(health.headers.has("X-Plimbo-Meta-Workflow"));
  EXPECT_EQ(health.headers.get("X-Plimbo-Meta-App"), "kelto");
}

// A workflow in the context outranks the one from the path. An empty value, or one with a line
// break, which could end the header early and start another, is dropped in favour of the path's
// "embedding".
TEST_F(PlimboTransportTest, ContextWorkflowWinsUnlessItCouldBreakTheHeader) {
  http::ClientRequest req = clientRequest("GET", "http://cloud.test/v1/embeddings");
  auto workflowOf = [&](std::string w) {
    return send(withValue(Context::background(), plimboWorkflowKey, std::move(w)), req)
        .headers.get("X-Plimbo-Meta-Workflow");
  };
  EXPECT_EQ(workflowOf("read-aloud"), "read-aloud");
  EXPECT_EQ(workflowOf(""), "embedding");
  EXPECT_EQ(workflowOf("x\r\nX-Evil: 1"), "embedding");
}

// The compat host is not linked here, so it counts as a foreign host. Removing the session id
// there keeps the conversation's identity from leaving for it, while the caller's other headers
// pass unchanged.
TEST_F(PlimboTransportTest, OtherHostsLoseTheSessionIDAndGainNothing) {
  http::ClientRequest req = clientRequest("POST", "https://compat.test/v1/chat/completions");
  req.headers.set("X-Plimbo-Session-Id", "caller-set");
  req.headers.set("Authorization", "Bearer k");
  const auto& out = send(withSessionKeyValue(Context::background(), "telegram:42"), req);
  EXPECT_FALSE(out.headers.has("X-Plimbo-Session-Id"));
  EXPECT_FALSE(hasMetaHeader(out.headers));
  EXPECT_EQ(out.headers.get("Authorization"), "Bearer k");
  // The transport works on a copy, so the caller can send the same request again.
  EXPECT_EQ(req.headers.get("X-Plimbo-Session-Id"), "caller-set");
}

}  // namespace
}  // namespace kelto
