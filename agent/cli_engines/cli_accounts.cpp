// CLI account capture, switching with backup and rollback, sign-in state and the login keychain.
#include "cli_engines/cli_accounts.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_runner.hpp"

#ifdef __APPLE__
#include "base/process.hpp"
#endif

namespace kelto {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kMaxSlots = 128;
constexpr std::size_t kKeychainSecretLimit = 32767;
constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr std::string_view kAccountMembers[] = {"oauthAccount", "primaryApiKey"};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

ReplaceableCLIOperation<CLIKeychainOps>& keychainOperation() {
  static ReplaceableCLIOperation<CLIKeychainOps> op;
  return op;
}

Result<std::string> readKeychain(const Context& ctx, const LocalCLISpec& spec) {
  CLIKeychainOps ops = keychainOperation().get();
  return ops.read ? ops.read(ctx, spec) : cliPlatformReadKeychain(ctx, spec);
}

Status writeKeychain(const Context& ctx, std::string_view bytes, const LocalCLISpec& spec) {
  CLIKeychainOps ops = keychainOperation().get();
  return ops.write ? ops.write(ctx, bytes, spec) : cliPlatformWriteKeychain(ctx, bytes, spec);
}

// A JSON object with sorted keys (Go's map), as an ordered value for the indented encoder.
Result<std::string> indentedSorted(const Json& obj) {
  auto ordered = parseOrderedJSON(dumpJSON(obj));  // dumpJSON writes nlohmann::json's sorted keys
  if (!ordered) return fail(ordered.error());
  return marshalGoIndent(*ordered, 2);
}

Result<Json> decodeObject(std::string_view bytes) {
  Json j = TRY(parseJSON(bytes));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a JSON object", jsonKind(j));
  return j;
}

std::string switchArchiveName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("Before account switch · ") + buf;
}

bool isLoginSlot(std::string_view name) {
  return name == "auth" || name == "accounts" || name.starts_with("credential/");
}

// The kept account members of Claude's account file, compact.
Result<std::string> claudeAccountSubset(std::string_view bytes) {
  auto parsed = parseOrderedJSON(bytes);
  if (!parsed || !parsed->is_object()) return fail("Claude account metadata is not valid JSON");
  OrderedJson kept = OrderedJson::object();
  for (std::string_view member : kAccountMembers) {
    if (auto it = parsed->find(member); it != parsed->end()) kept[std::string(member)] = *it;
  }
  return marshalGoCompact(kept);
}

// A text for the security command line, or none when it would span lines.
std::optional<std::string> securityQuote(std::string_view s) {
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

bool cliExternalAuth(const LocalCLISpec& spec) {
  static const std::map<std::string, std::vector<const char*>> vars = {
      {"codex-cli", {"CODEX_API_KEY", "OPENAI_API_KEY"}},
      {"claude-code",
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"}},
      {"gemini-cli", {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_GENAI_USE_VERTEXAI"}},
      {"kimi-cli", {"KIMI_API_KEY"}},
  };
  auto it = vars.find(spec.ID);
  if (it == vars.end()) return false;
  for (const char* name : it->second) {
    if (envSet(name)) return true;
  }
  return false;
}

bool cliConfigExternalAuth(const LocalCLISpec& spec, std::string_view bytes) {
  if (spec.ID == "claude-code" || spec.ID == "gemini-cli") {
    if (auto j = parseJSON(bytes); j && j->is_object()) {
      if (auto h = j->find("apiKeyHelper"); h != j->end() && !h->is_null() && !(h->is_string() && h->get<std::string>().empty())) {
        return true;
      }
      if (auto env = j->find("env"); env != j->end() && env->is_object()) {
        for (const char* key : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
          auto v = env->find(key);
          if (v != env->end() && !(v->is_string() && v->get<std::string>().empty())) return true;
        }
      }
    }
  }
  for (const std::string& raw : split(bytes, "\n")) {
    std::string_view line = trimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    value = trimSpace(value.substr(0, value.find('#')));
    if (key != "api_key" && key != "api_key_helper" && key != "experimental_bearer_token") continue;
    if (!value.empty() && value != "\"\"" && value != "''") return true;
  }
  return false;
}

Result<CLIProfileData> cliCaptureProfile(const Context& ctx, const LocalCLISpec& spec) {
  if (cliExternalAuth(spec)) {
    return fail(
        "Credentials are supplied by the process environment. Change them in the service environment before "
        "switching accounts here");
  }
  if (spec.ID == "gemini-cli" &&
      (envOf("GEMINI_FORCE_ENCRYPTED_FILE_STORAGE") == "true" || envOf("SANDBOX") == "sandbox-exec")) {
    return fail(
        "Gemini encrypted credential storage requires switching accounts in Gemini; this profile format is not "
        "supported here yet");
  }
  CLISlotMap slots = TRY(cliProfileSlots(spec));
  if (slots.size() > kMaxSlots) return fail("Too many credential files");
  CLIProfileData data;
  std::size_t total = 0;
  for (const auto& [name, path] : slots) {
    auto bytes = cliReadBoundedFile(path, kCLIProfileDataLimit);
    if (!bytes) {
      if (isNotExist(bytes.error())) continue;
      return fail(bytes.error());
    }
    std::string kept = std::move(*bytes);
    // The rest of Claude's account file (projects, caches) is not the login and stays out.
    if (spec.ID == "claude-code" && name == "account") kept = TRY(claudeAccountSubset(kept));
    if ((name == "settings" || name == "config") && cliConfigExternalAuth(spec, kept)) {
      return fail(
          "This CLI uses a configured API key or credential helper. Manage that credential in the CLI "
          "configuration before switching accounts here");
    }
    total += kept.size();
    if (total > kCLIProfileDataLimit) return fail("Profile is too large");
    data.files[name] = std::move(kept);
  }
  data.keychain = TRY(readKeychain(ctx, spec));
  return data;
}

Result<std::string> cliArchiveCurrent(const Context& ctx, const LocalCLISpec& spec, std::string_view name) {
  CLIProfileData data = TRY(cliCaptureProfile(ctx, spec));
  if (data.files.empty() && data.keychain.empty()) return fail("No local profile has been saved for this CLI yet");
  return cliSaveProfile(spec, name, std::move(data));
}

CLIProfileData cliResetTarget(const LocalCLISpec& spec, const CLIProfileData& captured) {
  CLIProfileData out;
  for (const auto& [name, bytes] : captured.files) {
    if (isLoginSlot(name)) continue;
    std::string kept = bytes;
    if (spec.ID == "claude-code" && name == "account") {
      if (auto obj = decodeObject(bytes)) {
        for (std::string_view member : kAccountMembers) obj->erase(std::string(member));
        if (auto text = indentedSorted(*obj)) kept = std::move(*text);
      }
    }
    out.files[name] = std::move(kept);
  }
  return out;
}

Status cliApplyProfile(const Context& ctx, const CLIProfileData& previous, const LocalCLISpec& spec,
                       const CLIProfileData& target) {
  CLISlotMap slots = TRY(cliProfileSlots(spec));
  std::set<std::string> names;
  for (const auto& [name, bytes] : previous.files) names.insert(name);
  for (const auto& [name, bytes] : target.files) names.insert(name);
  std::map<std::string, std::string> paths;
  // Every destination is checked before anything changes: a link or folder planted there would
  // redirect a credential write.
  for (const std::string& name : names) {
    std::string path = TRY(cliSlotPath(spec, slots, name));
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return failf("Unsafe profile destination: {}", path);
    } else if (errno != ENOENT) {
      return fail(osError("lstat", path, errno));
    }
    paths[name] = std::move(path);
  }
  for (const auto& [name, path] : paths) {
    auto wanted = target.files.find(name);
    if (spec.ID == "claude-code" && name == "account") {
      // Merged, never replaced: the rest of the live file is Claude's own state.
      auto live = cliReadBoundedFile(path, kCLIProfileDataLimit);
      if (!live && !isNotExist(live.error())) return fail(live.error());
      Json obj = Json::object();
      if (live && !live->empty()) obj = TRY(decodeObject(*live));
      for (std::string_view member : kAccountMembers) obj.erase(std::string(member));
      if (wanted != target.files.end()) {
        Json from = TRY(decodeObject(wanted->second));
        for (std::string_view member : kAccountMembers) {
          if (auto it = from.find(member); it != from.end()) obj[std::string(member)] = *it;
        }
      }
      TRY(cliAtomicWrite(path, TRY(indentedSorted(obj))));
      continue;
    }
    if (wanted != target.files.end()) {
      TRY(cliAtomicWrite(path, wanted->second));
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(osError("remove", path, errno));
    }
  }
  return writeKeychain(ctx, target.keychain, spec);
}

CLISwitchResult cliSwitchProfile(const Context& ctx, std::string_view targetID, const LocalCLISpec& spec) {
  CLISwitchResult out;
  auto first = cliCaptureProfile(ctx, spec);
  if (!first) return {"", fail(first.error())};
  CLIProfileData target;
  if (targetID.empty()) {
    target = cliResetTarget(spec, *first);
  } else {
    auto read = cliReadProfile(spec.ID, targetID);
    if (!read) return {"", fail(read.error())};
    target = std::move(*read);
  }
  auto slots = cliProfileSlots(spec);
  if (!slots) return {"", fail(slots.error())};
  for (const auto& [name, bytes] : target.files) {
    if (auto path = cliSlotPath(spec, *slots, name); !path) return {"", fail(path.error())};
  }
  auto archived = cliSaveProfile(spec, switchArchiveName(), *first);
  if (!archived) return {"", fail(archived.error())};
  out.archiveID = *archived;
  auto second = cliCaptureProfile(ctx, spec);
  if (!second) {
    out.status = fail(second.error());
    return out;
  }
  if (encodeCLIProfileData(*first) != encodeCLIProfileData(*second)) {
    out.status = fail("The CLI profile changed during backup. Close other CLI processes and retry");
    return out;
  }
  const std::string marker = cliPendingPath(spec.ID);
  if (Status s = cliAtomicWrite(marker, out.archiveID); !s) {
    out.status = s;
    return out;
  }
  if (Status s = cliAtomicWrite(cliGenerationPath(spec.ID), uuidV4()); !s) {
    out.status = s;
    return out;
  }
  if (Status applied = cliApplyProfile(ctx, *first, spec, target); !applied) {
    // The rollback must finish even when the job's time is up.
    Status rolledBack = cliApplyProfile(Context::background(), target, spec, *first);
    if (!rolledBack) {
      out.status = failf(
          "Account switch failed and rollback needs attention. Restore archived profile {}. Error: {}; rollback: {}",
          out.archiveID, applied.error().text(), rolledBack.error().text());
      return out;
    }
    // The captured state is back: a marker left behind would only block the CLI needlessly.
    (void)removeFile(marker);
    out.status = fail(Error::wrap("Account switch failed; the original profile was restored", applied.error()));
    return out;
  }
  if (Status removed = removeFile(marker); !removed) {
    out.status = fail(Error::wrap("Profile was changed, but its recovery marker could not be cleared", removed.error()));
  }
  return out;
}

CLIAuthState cliAuthStatus(const Context& ctx, const std::string& exe, const LocalCLISpec& spec) {
  if (cliExternalAuth(spec)) return {"external", ""};
  if (!exe.empty() && (spec.ID == "codex-cli" || spec.ID == "claude-code")) {
    auto probe = withTimeout(ctx, kProbeLimit);
    const std::vector<std::string> args =
        spec.ID == "codex-cli" ? std::vector<std::string>{"login", "status"} : std::vector<std::string>{"auth", "status"};
    CLICommandResult run = cliRunCommand(probe.ctx, exe, args);
    if (spec.ID == "codex-cli") {
      if (!run.error && toLowerASCII(run.output).find("logged in") != std::string::npos) return {"confirmed", ""};
    } else if (auto j = parseJSON(trimSpace(run.output)); j && j->is_object()) {
      if (auto in = j->find("loggedIn"); in != j->end() && in->is_boolean()) {
        if (!in->get<bool>()) return {"absent", ""};
        if (!run.error) {
          std::string email;
          if (auto e = j->find("email"); e != j->end() && e->is_string()) email = e->get<std::string>();
          if (email.size() > 200) email = std::string(cutBytes(email, 200)) + "…";
          return {"confirmed", email};
        }
      }
    }
  }
  auto slots = cliProfileSlots(spec);
  if (!slots) return {"unknown", ""};
  for (const auto& [name, path] : *slots) {
    if (name != "auth" && !name.starts_with("credential/")) continue;
    auto bytes = cliReadBoundedFile(path, kCLIProfileDataLimit);
    if (!bytes) continue;
    if (auto j = parseJSON(*bytes); j && j->is_object() && !j->empty()) return {"saved", ""};
  }
  // Claude's login may sit in the keychain, which a status check does not read.
  return {spec.ID == "claude-code" ? "unknown" : "absent", ""};
}

// ---- Keychain ----

CLIKeychainIdentity cliMacKeychainIdentity(const LocalCLISpec& spec) {
  if (spec.ID == "codex-cli") {
    std::string home = cliHome(spec);
    if (!home.starts_with('/')) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) home = std::string(cwd) + "/" + home;
    }
    char real[PATH_MAX];
    if (::realpath(home.c_str(), real) != nullptr) home = real;
    auto digest = sha256(home);
    return {"Codex Auth", "cli|" + hexEncode(std::span<const uint8_t>(digest.data(), 8))};
  }
  if (spec.ID == "claude-code") {
    const std::string user = cliOSUser();
    bool plain = !user.empty();
    for (char c : user) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      plain = plain && ok;
    }
    return {"Claude Code-credentials", plain ? user : "claude-code-user"};
  }
  return {};
}

CLIKeychainIdentity cliKeychainIdentity(const LocalCLISpec& spec) {
#ifdef __APPLE__
  return cliMacKeychainIdentity(spec);
#else
  (void)spec;
  return {};
#endif
}

Result<std::string> cliReadKeychainWith(const Context& ctx, const LocalCLISpec& spec, const CLIKeychainIdentity& id,
                                        const CLISecurityRunner& run) {
  if (id.empty()) return std::string();
  if (spec.ID == "claude-code" && envSet("CLAUDE_CONFIG_DIR")) {
    return fail("Claude uses a custom configuration directory. Switch accounts with Claude's auth commands for that directory");
  }
  auto limited = withTimeout(ctx, kProbeLimit);
  CLISecurityRun r = run(limited.ctx, {"find-generic-password", "-s", id.service, "-a", id.account, "-w"}, std::nullopt);
  if (r.exitCode == 44) return std::string();
  if (r.error || r.exitCode != 0) {
    return fail(
        "Could not read the CLI login from macOS Keychain. Unlock the login keychain and allow access before "
        "switching profiles");
  }
  std::string secret = std::move(r.output);
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.size() >= kKeychainSecretLimit) return fail("Keychain credential exceeds the supported size");
  return secret;
}

Status cliWriteKeychainWith(const Context& ctx, std::string_view bytes, const LocalCLISpec& spec,
                            const CLIKeychainIdentity& id, const CLISecurityRunner& run) {
  if (id.empty()) {
    if (!bytes.empty()) return fail("Unexpected keychain credential in this profile");
    return {};
  }
  if (spec.ID == "claude-code" && envSet("CLAUDE_CONFIG_DIR")) {
    return fail("Custom Claude Keychain profiles are not supported");
  }
  std::string current = TRY(cliReadKeychainWith(ctx, spec, id, run));
  if (current == bytes) return {};
  auto limited = withTimeout(ctx, kProbeLimit);
  if (!bytes.empty()) {
    auto service = securityQuote(id.service);
    auto account = securityQuote(id.account);
    auto secret = securityQuote(bytes);
    if (!service || !account || !secret) return fail("Unsupported multiline Keychain credential");
    // On standard input, so the secret never shows among the process arguments.
    const std::string line = "add-generic-password -U -s " + *service + " -a " + *account + " -w " + *secret + "\n";
    CLISecurityRun r = run(limited.ctx, {"-i"}, line);
    if (r.error || r.exitCode != 0) return fail("Could not save the CLI login in Keychain");
  } else {
    CLISecurityRun r = run(limited.ctx, {"delete-generic-password", "-s", id.service, "-a", id.account}, std::nullopt);
    if (r.error || r.exitCode != 0) return fail("Could not remove the old CLI login from Keychain");
  }
  auto after = cliReadKeychainWith(ctx, spec, id, run);
  if (!after || *after != bytes) return fail("Keychain did not confirm the credential change");
  return {};
}

namespace {

#ifdef __APPLE__
CLISecurityRun runSecurity(const Context& ctx, const std::vector<std::string>& args,
                           const std::optional<std::string>& stdinData) {
  CLIBoundedOutput output;
  CommandOptions options;
  options.process.argv.push_back("/usr/bin/security");
  options.process.argv.insert(options.process.argv.end(), args.begin(), args.end());
  configureCLIProcess(options.process);
  options.stdinData = stdinData;
  options.onOutput = [&output](Stream s, std::string_view data) {
    if (s == Stream::kStdout) output.write(data);
  };
  CLISecurityRun out;
  auto r = runCommand(ctx, std::move(options));
  out.output = output.text();
  if (!r) {
    out.error = r.error();
    out.exitCode = -1;
  } else {
    out.exitCode = r->status.exitCode();
    if (auto e = exitError(r->status)) out.error = *e;
  }
  return out;
}
#else
// No login keychain off macOS: cliKeychainIdentity is always empty, so this never runs.
CLISecurityRun runSecurity(const Context&, const std::vector<std::string>&, const std::optional<std::string>&) {
  return {"", -1, Error("the login keychain exists only on macOS")};
}
#endif

}  // namespace

Result<std::string> cliPlatformReadKeychain(const Context& ctx, const LocalCLISpec& spec) {
  return cliReadKeychainWith(ctx, spec, cliKeychainIdentity(spec), runSecurity);
}

Status cliPlatformWriteKeychain(const Context& ctx, std::string_view bytes, const LocalCLISpec& spec) {
  return cliWriteKeychainWith(ctx, bytes, spec, cliKeychainIdentity(spec), runSecurity);
}

CLIKeychainOps setCLIKeychainForTesting(CLIKeychainOps ops) { return keychainOperation().set(std::move(ops)); }

}  // namespace kelto
