// The settings dialogs' decisions: the provider form's change sets for the agent and for
// config.json, the provider options, the login rule, the web address and a child's environment.
#include "tui/settings_dialogs.hpp"

#include <gtest/gtest.h>

#include "models/provider_identity.hpp"

namespace kelto {
namespace {

using nlohmann::json;

TEST(TUIEngineForm, ChangeSetsOnlineAndOffline) {
  // Fields in order: provider, model, thinking level, then the plimbo, Anthropic and OpenAI keys.
  // Keys start empty, so a non-empty one counts as newly typed.
  const tuiEngineForm initial{"anthropic", "claude-x", "high", "", "", ""};
  struct Case {
    std::string name;
    tuiEngineForm typed;
    json engine;
    std::map<std::string, json> offline;
  };
  // Values are trimmed before they are compared: " claude-x " is no change and " pk-1 " is saved
  // as "pk-1". A cleared thinking level is a change and is sent as "", while an empty key field is
  // left out. Offline, plimbo is stored as openai_compat with its base URL, a provider change also
  // sets agent_type, and each non-empty set here carries offline_keys.
  const std::vector<Case> cases = {
      {"nothing changed", {"anthropic", " claude-x ", "high", " ", "", ""}, json::object(), {}},
      {"another provider",
       {"openai", "claude-x", "high", "", "", ""},
       {{"provider", "openai"}},
       {{"provider", "openai"}, {"agent_type", "standard"}, {"offline_keys", true}}},
      {"plimbo with its key",
       {"plimbo", "claude-x", "high", " pk-1 ", "", ""},
       {{"provider", "plimbo"}, {"compat_key", "pk-1"}},
       {{"provider", "openai_compat"},
        {"openai_compat_url", plimboDefaultBaseURL()},
        {"openai_compat_insecure_tls", false},
        {"agent_type", "standard"},
        {"openai_compat_key", "pk-1"},
        {"offline_keys", true}}},
      {"model, thinking and keys",
       {"anthropic", "claude-y", "", "", "sk-ant", "sk-oa"},
       {{"model", "claude-y"}, {"effort", ""}, {"anthropic_key", "sk-ant"}, {"openai_key", "sk-oa"}},
       {{"anthropic_model", "claude-y"},
        {"effort", ""},
        {"anthropic_key", "sk-ant"},
        {"openai_key", "sk-oa"},
        {"offline_keys", true}}},
  };
  for (const Case& c : cases) {
    const tuiEngineSave save = tuiEngineChanges(initial, c.typed);
    EXPECT_EQ(save.engine, c.engine) << c.name;
    EXPECT_EQ(save.offline, c.offline) << c.name;
  }
}

TEST(TUIEngineForm, ProviderOptionsAndTheLoginRule) {
  // A current provider outside the three standard ones is appended, so that the form can still
  // show it as selected.
  EXPECT_EQ(tuiProviderOptions("openai"), (std::vector<std::string>{"plimbo", "anthropic", "openai"}));
  EXPECT_EQ(tuiProviderOptions("claude-cli"),
            (std::vector<std::string>{"plimbo", "anthropic", "openai", "claude-cli"}));
  // The rule needs a name that is not blank, two equal passwords and at least eight bytes, counted
  // in bytes and not characters.
  EXPECT_TRUE(tuiCredentialsOK("admin", "12345678", "12345678"));
  EXPECT_FALSE(tuiCredentialsOK("admin", "1234567", "1234567"));  // 7 bytes
  EXPECT_TRUE(tuiCredentialsOK("admin", "שלום1", "שלום1"));       // 9 bytes, five characters
  EXPECT_FALSE(tuiCredentialsOK("admin", "12345678", "12345679"));
  EXPECT_FALSE(tuiCredentialsOK("  ", "12345678", "12345678"));
}

TEST(TUISettings, WebAddressAndChildEnvironment) {
  EXPECT_EQ(tuiWebAddress("http://127.0.0.1:8080", ""), "http://127.0.0.1:8080/ui/");
  // Space, slash and question mark in the session id are percent-encoded; the colon stays as it
  // is.
  EXPECT_EQ(tuiWebAddress("https://127.0.0.1:8443", "webui:a b/c?d"),
            "https://127.0.0.1:8443/ui/#/chat/webui:a%20b%2Fc%3Fd");

  // Names are matched whole: the data directory and parent pid variables go under each of the
  // prefixes listed, but DATA_DIR without a prefix and KELTO_PARENT_PIDX with an extra letter
  // stay. The survivors keep their order and the new KELTO_DATA_DIR comes last, so the child sees
  // one value for it.
  const std::vector<std::string> env = {
      "PATH=/bin",       "KELTO_DATA_DIR=/old", "OSTRABEL_PARENT_PID=42", "QUORVANEL_DATA_DIR=/q",
      "KELTO_PORT=9000", "DATA_DIR=/plain",     "KELTO_PARENT_PIDX=1",    "QUORVANEL_PARENT_PID=7",
      "HOME=/h"};
  EXPECT_EQ(tuiChildEnv("/data", env),
            (std::vector<std::string>{"PATH=/bin", "KELTO_PORT=9000", "DATA_DIR=/plain",
                                      "KELTO_PARENT_PIDX=1", "HOME=/h", "KELTO_DATA_DIR=/data"}));
}

}  // namespace
}  // namespace kelto
