// config.json codec: one field table drives the writer (Go-compatible bytes) and the reader.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/internal/config_file.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;
using JSON = nlohmann::json;

enum Omit : bool { kKeep = false, kOmitEmpty = true };

// How a key of config.json is taken into the live configuration.
enum class Rule {
  kAlways,         // the file's value; a missing key gives the zero value
  kIfSet,          // only a non-empty text
  kIfPositive,     // only a number above 0
  kIfList,         // only when the key holds a list, also an empty one
  kNever,          // written but not read back
  kSwitchesOn,     // true switches on, false leaves it
  kIfNonEmpty,     // only a list with entries
  kMaxTokens,      // above 0, but not a 16384 the user never chose
  kSubagentLimit,  // clamped to 1..16, 5 when missing or not positive
  kTrueIfMissing,  // as always, but a missing key gives true
  kKeepIfMissing,  // as always, but a missing key keeps the current value
};

// An older release stored 16384 as its own default; only a user's explicit choice counts.
constexpr int kLegacyMaxTokens = 16384;

template <class R>
struct RecordFields {
  static constexpr bool kRecord = false;
};

template <class T>
concept Record = RecordFields<T>::kRecord;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct RecordFields<MeshServerConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = MeshServerConfig;
    v("sdk_project_id", &R::sdkProjectID, kOmitEmpty);
    v("id", &R::id, kKeep);
    v("url", &R::url, kKeep);
    v("workspace_id", &R::workspaceID, kKeep);
    v("agent_id", &R::agentID, kKeep);
    v("username", &R::username, kKeep);
    v("password", &R::password, kOmitEmpty);
    v("permission", &R::permission, kKeep);
    v("enabled", &R::enabled, kKeep);
  }
};

template <>
struct RecordFields<CloudEngineConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = CloudEngineConfig;
    v("provider", &R::provider, kOmitEmpty);
    v("agent_type", &R::agentType, kOmitEmpty);
    v("model", &R::model, kOmitEmpty);
    v("compat_url", &R::compatURL, kOmitEmpty);
    v("compat_key", &R::compatKey, kOmitEmpty);
    v("insecure", &R::insecure, kOmitEmpty);
    v("no_tools", &R::noTools, kOmitEmpty);
    v("claude_cache", &R::claudeCache, kOmitEmpty);
  }
};

template <>
struct RecordFields<ReasoningLevelConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = ReasoningLevelConfig;
    v("id", &R::id, kKeep);
    v("label", &R::label, kOmitEmpty);
    v("default", &R::isDefault, kOmitEmpty);
  }
};

template <>
struct RecordFields<ShortVoiceConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = ShortVoiceConfig;
    v("voice_id", &R::voiceID, kKeep);
    v("speed", &R::speed, kKeep);
    v("style", &R::style, kKeep);
  }
};

template <>
struct RecordFields<MCPServerConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = MCPServerConfig;
    v("name", &R::name, kKeep);
    v("transport", &R::transport, kKeep);
    v("command", &R::command, kOmitEmpty);
    v("args", &R::args, kOmitEmpty);
    v("url", &R::url, kOmitEmpty);
    v("headers", &R::headers, kOmitEmpty);
    v("env", &R::env, kOmitEmpty);
    v("tools_include", &R::toolsInclude, kOmitEmpty);
    v("tools_exclude", &R::toolsExclude, kOmitEmpty);
    v("timeout_seconds", &R::timeoutSeconds, kKeep);
    v("enabled", &R::enabled, kKeep);
    v("access", &R::access, kOmitEmpty);
    v("project_ids", &R::projectIds, kOmitEmpty);
  }
};

template <>
struct RecordFields<ServerUserConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = ServerUserConfig;
    v("username", &R::username, kKeep);
    v("domain", &R::domain, kOmitEmpty);
    v("home", &R::home, kOmitEmpty);
  }
};

template <>
struct RecordFields<PersonaConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = PersonaConfig;
    v("system_prompt", &R::systemPrompt, kKeep);
    v("label", &R::label, kOmitEmpty);
  }
};

template <>
struct RecordFields<PeerConfig> {
  static constexpr bool kRecord = true;
  template <class V>
  static void visit(V&& v) {
    using R = PeerConfig;
    v("id", &R::id, kKeep);
    v("name", &R::name, kKeep);
    v("host", &R::host, kKeep);
    v("port", &R::port, kKeep);
    v("token", &R::token, kKeep);
    v("can_message", &R::canMessage, kKeep);
    v("can_assign_task", &R::canAssignTask, kKeep);
    v("scheme", &R::scheme, kOmitEmpty);
  }
};

// Every key of config.json in file order. The demo flag is deliberately absent.
template <class V>
void visitConfigFields(V&& v) {
  using C = Config;
  using enum Rule;
  v("mesh_servers", &C::meshServers, kOmitEmpty, kAlways);
  v("mesh_pairing_key", &C::meshPairingKey, kOmitEmpty, kAlways);
  v("port", &C::port, kKeep, kIfPositive);
  v("bind_addr", &C::bindAddr, kOmitEmpty, kIfSet);
  v("listen_interfaces", &C::listenInterfaces, kOmitEmpty, kAlways);
  v("cloud_linked", &C::cloudLinked, kOmitEmpty, kAlways);
  v("cloud_url", &C::cloudURL, kOmitEmpty, kIfSet);
  v("cloud_prev_engine", &C::cloudPrevEngine, kOmitEmpty, kAlways);
  v("data_dir", &C::dataDir, kKeep, kNever);
  v("workspace_dir", &C::workspaceDir, kKeep, kIfSet);
  v("version", &C::version, kKeep, kNever);
  v("anthropic_key", &C::anthropicKey, kKeep, kIfSet);
  v("provider", &C::provider, kOmitEmpty, kIfSet);
  v("gateway_models", &C::gatewayModels, kOmitEmpty, kNever);
  v("openai_compat_url", &C::openaiCompatURL, kOmitEmpty, kIfSet);
  v("openai_compat_key", &C::openaiCompatKey, kOmitEmpty, kIfSet);
  v("openai_compat_insecure_tls", &C::openaiCompatInsecureTLS, kOmitEmpty, kAlways);
  v("openai_compat_no_tools", &C::openaiCompatNoTools, kOmitEmpty, kAlways);
  v("openai_compat_claude_cache", &C::openaiCompatClaudeCache, kOmitEmpty, kAlways);
  v("disable_plimbo_suggestions", &C::disablePlimboSuggestions, kKeep, kTrueIfMissing);
  v("reasoning_support", &C::reasoningSupport, kOmitEmpty, kAlways);
  v("reasoning_levels", &C::reasoningLevels, kOmitEmpty, kAlways);
  v("reasoning_default", &C::reasoningDefault, kOmitEmpty, kAlways);
  v("catalog_context_length", &C::catalogContextLength, kOmitEmpty, kAlways);
  v("semantic_memory", &C::semanticMemory, kOmitEmpty, kAlways);
  v("postgres_context_memory", &C::postgresContextMemory, kOmitEmpty, kAlways);
  v("voyage_key", &C::voyageKey, kOmitEmpty, kIfSet);
  v("embed_model", &C::embedModel, kOmitEmpty, kIfSet);
  v("embed_url", &C::embedURL, kOmitEmpty, kIfSet);
  v("vault_key", &C::vaultKey, kOmitEmpty, kAlways);
  v("dictation_provider", &C::dictationProvider, kOmitEmpty, kAlways);
  v("dictation_key", &C::dictationKey, kOmitEmpty, kAlways);
  v("short_voice", &C::shortVoice, kOmitEmpty, kAlways);  // a record by value: never omitted
  v("dictation_base_url", &C::dictationBaseURL, kOmitEmpty, kAlways);
  v("dictation_batch_only", &C::dictationBatchOnly, kOmitEmpty, kAlways);
  v("webui_tls", &C::webuiTLS, kOmitEmpty, kAlways);
  v("webui_tls_cert", &C::webuiTLSCert, kOmitEmpty, kAlways);
  v("webui_tls_key", &C::webuiTLSKey, kOmitEmpty, kAlways);
  v("archive_retention_days", &C::archiveRetentionDays, kOmitEmpty, kAlways);
  v("mcp_servers", &C::mcpServers, kOmitEmpty, kIfNonEmpty);
  v("anthropic_model", &C::anthropicModel, kKeep, kIfSet);
  v("openai_key", &C::openaiKey, kKeep, kIfSet);
  v("max_tokens", &C::maxTokens, kKeep, kMaxTokens);
  v("max_tokens_configured", &C::maxTokensConfigured, kOmitEmpty, kNever);
  v("system_prompt", &C::systemPrompt, kKeep, kIfSet);
  v("strict_verification", &C::strictVerification, kKeep, kAlways);
  v("extended_context", &C::extendedContext, kKeep, kAlways);
  v("context_window", &C::contextWindow, kKeep, kAlways);
  v("max_iterations", &C::maxIterations, kKeep, kIfPositive);
  v("browser_turn_budget", &C::browserTurnBudget, kKeep, kIfPositive);
  v("compaction_model", &C::compactionModel, kOmitEmpty, kAlways);
  v("compact_trigger_percent", &C::compactTriggerPercent, kOmitEmpty, kAlways);
  v("compaction_memory_notes_off", &C::compactionMemoryNotesOff, kOmitEmpty, kAlways);
  v("recover_text_tool_calls", &C::recoverTextToolCalls, kOmitEmpty, kAlways);
  v("max_concurrent_subagents", &C::maxConcurrentSubagents, kKeep, kSubagentLimit);
  v("subagent_time_limits_enabled", &C::subagentTimeLimitsEnabled, kKeep, kAlways);
  v("standalone", &C::standalone, kKeep, kSwitchesOn);
  v("standalone_since", &C::standaloneSince, kOmitEmpty, kAlways);
  v("disable_auto_update", &C::disableAutoUpdate, kKeep, kAlways);
  v("update_base", &C::updateBase, kOmitEmpty, kIfSet);
  v("webui_enabled", &C::webuiEnabled, kKeep, kAlways);
  v("webui_user", &C::webuiUser, kOmitEmpty, kIfSet);
  v("webui_password", &C::webuiPassword, kOmitEmpty, kIfSet);
  v("agent_name", &C::agentName, kKeep, kIfSet);
  v("agent_role", &C::agentRole, kKeep, kIfSet);
  v("agent_type", &C::agentType, kKeep, kIfSet);
  v("hermes_installer_url", &C::hermesInstallerURL, kOmitEmpty, kIfSet);
  v("hermes_installer_sha256", &C::hermesInstallerSHA256, kOmitEmpty, kIfSet);
  v("effort", &C::effort, kKeep, kIfSet);
  v("telegram_token", &C::telegramToken, kKeep, kIfSet);
  v("telegram_allowed_users", &C::telegramAllowedUsers, kKeep, kAlways);
  v("telegram_allowed_groups", &C::telegramAllowedGroups, kKeep, kAlways);
  v("telegram_mention_only", &C::telegramMentionOnly, kKeep, kAlways);
  v("parlowick_url", &C::parlowickURL, kKeep, kAlways);
  v("parlowick_bot_token", &C::parlowickBotToken, kKeep, kAlways);
  v("parlowick_allowed_users", &C::parlowickAllowedUsers, kKeep, kAlways);
  v("parlowick_allowed_channels", &C::parlowickAllowedChannels, kKeep, kAlways);
  v("parlowick_admin_users", &C::parlowickAdminUsers, kKeep, kAlways);
  v("parlowick_mention_only", &C::parlowickMentionOnly, kKeep, kAlways);
  v("parlowick_chat_personas", &C::parlowickChatPersonas, kOmitEmpty, kAlways);
  v("parlowick_chat_modes", &C::parlowickChatModes, kOmitEmpty, kAlways);
  v("parlowick_chat_audiences", &C::parlowickChatAudiences, kOmitEmpty, kAlways);
  v("manager_token", &C::managerToken, kKeep, kIfSet);
  v("manager_host", &C::managerHost, kKeep, kIfSet);
  v("tunnel_host", &C::tunnelHost, kKeep, kIfSet);
  v("public_url", &C::publicURL, kKeep, kIfSet);
  v("gateway_token", &C::gatewayToken, kKeep, kIfSet);
  v("agent_username", &C::agentUsername, kKeep, kIfSet);
  v("agent_id", &C::agentID, kKeep, kIfPositive);
  v("browser_service_url", &C::browserServiceURL, kKeep, kIfSet);
  v("offline_keys", &C::offlineKeys, kKeep, kAlways);
  v("tunnel_mode", &C::tunnelMode, kKeep, kAlways);
  v("tavily_key", &C::tavilyKey, kKeep, kAlways);
  v("web_search_provider", &C::webSearchProvider, kKeep, kAlways);
  v("hub_url", &C::hubURL, kKeep, kIfSet);
  v("hub_token", &C::hubToken, kKeep, kIfSet);
  v("server_users", &C::serverUsers, kOmitEmpty, kAlways);
  v("personas", &C::personas, kOmitEmpty, kAlways);
  v("telegram_user_personas", &C::telegramUserPersonas, kOmitEmpty, kAlways);
  v("telegram_chat_personas", &C::telegramChatPersonas, kOmitEmpty, kAlways);
  v("telegram_admin_users", &C::telegramAdminUsers, kOmitEmpty, kAlways);
  v("telegram_chat_modes", &C::telegramChatModes, kOmitEmpty, kAlways);
  v("telegram_chat_audiences", &C::telegramChatAudiences, kOmitEmpty, kAlways);
  v("strict_agentic", &C::strictAgentic, kKeep, kAlways);
  v("turn_verifier", &C::turnVerifier, kKeep, kAlways);
  // A file from before the gate existed must not switch a safety check off.
  v("permission_gate", &C::permissionGate, kKeep, kKeepIfMissing);
  v("allowed_peers", &C::allowedPeers, kOmitEmpty, kIfList);
  v("allowed_ips", &C::allowedIps, kKeep, kKeepIfMissing);
  v("remote_access", &C::remoteAccess, kOmitEmpty, kAlways);
  v("remote_access_since", &C::remoteAccessSince, kOmitEmpty, kAlways);
  v("remote_access_ips", &C::remoteAccessIps, kOmitEmpty, kAlways);
  v("remote_access_prev_tls", &C::remoteAccessPrevTLS, kOmitEmpty, kAlways);
  v("remote_access_public_url", &C::remoteAccessPublicURL, kOmitEmpty, kAlways);
  v("remote_access_loopback", &C::remoteAccessLoopback, kOmitEmpty, kAlways);
  v("mcp_deny_patterns", &C::mcpDenyPatterns, kOmitEmpty, kAlways);
  v("mcp_always_approve_patterns", &C::mcpAlwaysApprovePatterns, kOmitEmpty, kAlways);
  v("hermes_mcp_token", &C::hermesMCPToken, kOmitEmpty, kAlways);
}

// --- encoding ---

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // a record held by value is never empty
  }
}

template <class T>
OJson encodeValue(const T& v);

// An empty list is Go's nil slice (null) unless it is a present optional list: there the
// empty list is a choice and is written as [].
template <class T>
OJson encodeList(const std::vector<T>& list, bool emptyAsNull) {
  if (list.empty() && emptyAsNull) return nullptr;
  OJson out = OJson::array();
  for (const T& el : list) out.push_back(encodeValue(el));
  return out;
}

template <class T>
OJson encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return OJson(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    if constexpr (IsVector<typename T::value_type>::value) {
      return encodeList(*v, false);
    } else {
      return encodeValue(*v);
    }
  } else if constexpr (IsVector<T>::value) {
    return encodeList(v, true);
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return nullptr;
    OJson out = OJson::object();
    for (const auto& [key, el] : v) out[key] = encodeValue(el);  // std::map: Go's sorted keys
    return out;
  } else {
    static_assert(Record<T>);
    OJson out = OJson::object();
    RecordFields<T>::visit([&](const char* key, auto member, Omit omit) {
      const auto& field = v.*member;
      if (omit && isEmpty(field)) return;
      out[key] = encodeValue(field);
    });
    return out;
  }
}

// --- decoding ---

template <class T>
std::optional<T> integerOf(const JSON& j) {
  constexpr auto kMin = std::numeric_limits<T>::min();
  constexpr auto kMax = std::numeric_limits<T>::max();
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i < kMin || i > kMax) return std::nullopt;
    return static_cast<T>(i);
  }
  if (j.is_number_float()) {
    // 3.0 or 1e3 mean the integer; hand-edited files write them.
    double d = j.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d < static_cast<double>(kMin) || d >= static_cast<double>(kMax) + 1.0) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// Decodes JSON into typed fields. null gives the zero value, as in Go. A value of the wrong
// type is noted and dropped at the smallest unit that holds it.
class Decoder {
 public:
  std::vector<std::string> problems;

  template <class T>
  bool decode(const JSON& j, T& out, const std::string& path) {
    if (j.is_null()) {
      out = T{};
      return true;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return mismatch(path, "text", j);
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mismatch(path, "true or false", j);
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      auto n = integerOf<T>(j);
      if (!n) return mismatch(path, "an integer", j);
      out = *n;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return mismatch(path, "a number", j);
      out = j.get<double>();
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type v{};
      if (!decode(j, v, path)) return false;
      out = std::move(v);
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return mismatch(path, "a list", j);
      T list;
      for (size_t i = 0; i < j.size(); ++i) {
        typename T::value_type el{};
        if (decode(j[i], el, fmt::format("{}[{}]", path, i))) list.push_back(std::move(el));
      }
      out = std::move(list);
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return mismatch(path, "an object", j);
      T map;
      for (const auto& [key, value] : j.items()) {
        typename T::mapped_type el{};
        if (decode(value, el, fmt::format("{}.{}", path, key))) map.emplace(key, std::move(el));
      }
      out = std::move(map);
    } else {
      static_assert(Record<T>);
      if (!j.is_object()) return mismatch(path, "an object", j);
      T rec{};
      RecordFields<T>::visit([&](const char* key, auto member, Omit) {
        auto it = j.find(key);
        if (it == j.end()) return;
        auto& field = rec.*member;
        std::remove_reference_t<decltype(field)> v{};
        if (decode(*it, v, fmt::format("{}.{}", path, key))) field = std::move(v);
      });
      out = std::move(rec);
    }
    return true;
  }

 private:
  bool mismatch(const std::string& path, std::string_view expected, const JSON& got) {
    problems.push_back(fmt::format("{}: expected {}, got {}", path, expected, got.type_name()));
    return false;
  }
};

// Copies a decoded file value into the live field by the key's rule; `value` is empty when the
// key is missing or null.
template <class T>
void applyRule(Rule rule, T& live, std::optional<T> value, bool tokensConfigured) {
  switch (rule) {
    case Rule::kNever: return;
    case Rule::kAlways: live = value ? std::move(*value) : T{}; return;
    case Rule::kKeepIfMissing:
      if (value) live = std::move(*value);
      return;
    default: break;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    assert(rule == Rule::kIfSet);
    if (value && !value->empty()) live = std::move(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    assert(rule == Rule::kSwitchesOn || rule == Rule::kTrueIfMissing);
    if (rule == Rule::kSwitchesOn) {
      if (value && *value) live = true;
    } else {
      live = value ? *value : true;
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (rule == Rule::kIfPositive) {
      if (value && *value > 0) live = *value;
    } else if (rule == Rule::kMaxTokens) {
      if (value && *value > 0 && !(*value == kLegacyMaxTokens && !tokensConfigured)) live = *value;
    } else {
      assert(rule == Rule::kSubagentLimit);
      T n = value ? *value : 0;
      live = n <= 0 ? kDefaultMaxConcurrentSubagents : std::min<T>(n, kMaxConcurrentSubagentsLimit);
    }
  } else if constexpr (IsVector<T>::value) {
    assert(rule == Rule::kIfList || rule == Rule::kIfNonEmpty);
    if (value && (rule == Rule::kIfList || !value->empty())) live = std::move(*value);
  } else {
    assert(false && "rule does not fit the field type");
  }
}

}  // namespace

Result<std::string> encodeConfigFile(const Config& cfg) {
  OJson doc = OJson::object();
  visitConfigFields([&](const char* key, auto member, Omit omit, Rule) {
    const auto& field = cfg.*member;
    if (omit && isEmpty(field)) return;
    doc[key] = encodeValue(field);
  });
  return marshalGoIndent(doc, 2);
}

Result<ConfigFileText> encodeConfigOver(const OJson& file, const Config* base, const Config& now,
                                        const std::vector<std::string_view>& forced) {
  OJson doc = OJson::object();
  std::vector<std::string_view> known;
  visitConfigFields([&](const char* key, auto member, Omit omit, Rule) {
    known.emplace_back(key);
    const auto& field = now.*member;
    bool write = base == nullptr || field != base->*member ||
                 std::find(forced.begin(), forced.end(), key) != forced.end();
    // The loader reads a max_tokens of 16384 only beside this mark.
    if (std::string_view(key) == "max_tokens_configured" && base != nullptr)
      write = write || now.maxTokens != base->maxTokens;
    if (!write) {
      if (file.is_object()) {
        if (auto it = file.find(key); it != file.end()) doc[key] = *it;
      }
      return;
    }
    if (omit && isEmpty(field)) return;
    doc[key] = encodeValue(field);
  });
  if (file.is_object()) {
    for (const auto& [key, value] : file.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) doc[key] = value;
    }
  }
  std::string text = TRY(marshalGoIndent(doc, 2));
  return ConfigFileText{std::move(text), std::move(doc)};
}

bool applyConfigFile(Config& cfg, std::string_view text) {
  // The base reader refuses deep nesting before it builds anything, so a hostile file costs
  // no more memory than its own size.
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return false;
  const JSON& file = *parsed;

  auto configured = file.find("max_tokens_configured");
  bool tokensConfigured = configured != file.end() && configured->is_boolean() && configured->get<bool>();

  Decoder decoder;
  visitConfigFields([&](const char* key, auto member, Omit, Rule rule) {
    if (rule == Rule::kNever) return;
    auto& live = cfg.*member;
    using T = std::remove_reference_t<decltype(live)>;
    std::optional<T> value;
    auto it = file.find(key);
    if (it != file.end() && !it->is_null()) {
      T v{};
      // A value of the wrong type leaves the live setting as it was.
      if (!decoder.decode(*it, v, key)) return;
      value = std::move(v);
    }
    applyRule(rule, live, std::move(value), tokensConfigured);
  });
  for (const std::string& problem : decoder.problems) {
    KLOG("[config] config.json: ignored {}", problem);
  }
  return true;
}

}  // namespace kelto
