// The tool gate: per-call policy checks in a fixed order, then dispatch and output redaction.
#include <algorithm>
#include <array>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "mail/mail_services.hpp"
#include "mcp/mcp_services.hpp"
#include "projects/project_store.hpp"
#include "session/session_services.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/internal/agent_secrets.hpp"
#include "tools/tool_services.hpp"
#include "turns/execution_history.hpp"
#include "work/work_services.hpp"

namespace kelto {

namespace {

// Long forms before their short forms, so a key is blanked from its very first character.
constexpr std::array<std::string_view, 4> kSecretPrefixes = {"sk-ant-api03-", "sk-ant-", "sk-proj-",
                                                             kManagerTokenPrefix};
constexpr std::string_view kSecretEnd = "\"' \n,";
constexpr std::string_view kRedacted = "[REDACTED]";

std::string_view secretPrefixAt(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos);
  for (std::string_view prefix : kSecretPrefixes) {
    if (rest.starts_with(prefix)) return prefix;
  }
  return {};
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The user information of every URL in the text, where clone addresses carry their tokens. An
// ssh user name alone ("ssh://git@host") names no secret and stays.
std::string maskURLUserInfo(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t start = sep;
    while (start > done && schemeChar(text[start - 1])) --start;
    if (start == sep) continue;
    const std::string scheme = toLowerASCII(text.substr(start, sep - start));
    const std::size_t host = sep + 3;
    const std::size_t end = std::min(text.find_first_of("/?#\"'<>` \t\r\n", host), text.size());
    const std::size_t at = text.substr(host, end - host).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view user = text.substr(host, at);
    if (scheme != "http" && scheme != "https" && user.find(':') == std::string_view::npos) continue;
    out.append(text.substr(done, host - done));
    out.append(kRedacted);
    done = host + at;
    sep = done;
  }
  out.append(text.substr(done));
  return out;
}

bool isVaultTool(std::string_view tool) {
  return tool == "vault_get" || tool == "vault_save" || tool == "vault_request" || tool == "vault_deliver";
}

// Input that does not decode is left to the executor to reject, so no name means no check here.
std::optional<std::string> vaultItemName(std::string_view input) {
  auto args = parseJSON(input);
  if (!args) return std::nullopt;
  std::string name;
  if (!readField(*args, "name", name, KeyMatch::kFoldCase)) return std::nullopt;
  return name;
}

// The three fixed passes: each prefix up to the first of kSecretEnd.
std::string redactVendorKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every prefix starts with 's' or 'k': runs without either are copied whole.
  std::size_t nextS = text.find('s'), nextK = text.find('k');
  std::size_t i = 0;
  while (i < text.size()) {
    if (nextS != std::string_view::npos && nextS < i) nextS = text.find('s', i);
    if (nextK != std::string_view::npos && nextK < i) nextK = text.find('k', i);
    const std::size_t candidate = std::min(nextS, nextK);
    if (candidate == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, candidate - i));
    i = candidate;
    std::string_view prefix = secretPrefixAt(text, i);
    if (prefix.empty()) {
      out.push_back(text[i++]);
      continue;
    }
    // A redaction holds no prefix, so blanking in one sweep equals searching again from the start.
    std::size_t end = text.find_first_of(kSecretEnd, i + prefix.size());
    out.append(kRedacted);
    i = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

ToolCallResult refuse(Error err) { return {.text = {}, .error = std::move(err)}; }
ToolCallResult refuse(std::string text) { return refuse(Error(std::move(text))); }

}  // namespace

std::string sanitizeOutput(std::string_view text) {
  return sanitizeOutputWith(text, agentSecretValues());
}

std::string sanitizeOutputWith(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = redactVendorKeys(text);
  out = redactPrivateKeyBlocks(out);
  out = maskURLUserInfo(out);
  for (const std::string& secret : secrets) {
    if (!secret.empty() && out.find(secret) != std::string::npos) out = replaceAll(out, secret, kRedacted);
  }
  return out;
}

ToolCallResult executeToolGated(const Context& ctx, std::string_view tool, std::string_view input) {
  if (auto err = ctx.err()) return refuse(*err);
  const std::string key = sessionKeyFromCtx(ctx);

  if (!subagentToolAllowed(ctx, key, tool)) {
    if ((tool == "spawn_subagent_template" || tool == "subagent_templates") &&
        !isSubagentKey(key)) {
      return refuse(
          "Template delegation requires a standalone conversation with spawn_subagent enabled for this "
          "project");
    }
    return refuse("Subagents cannot create or manage other subagents");
  }
  if (!isToolAllowed(ctx, tool)) return refuse(fmt::format("tool {} is not allowed", quote(tool)));
  if (!mcpToolAvailableForSession(key, tool)) return refuse("MCP tool is unavailable in this conversation");
  if (!key.empty() && !emailPolicyAllows(sessionToolPolicy(key), tool)) {
    return refuse(fmt::format("tool {} is disabled for this conversation's project", quote(tool)));
  }
  if (auto st = checkWorkRecovery(ctx, tool); !st) return refuse(st.error());
  if (config()->standalone && isVaultTool(tool)) {
    if (auto name = vaultItemName(input)) {
      if (auto st = checkVaultProjectAccess(key, *name); !st) return refuse(st.error());
    }
  }
  if (auto st = checkSubagentVaultAccess(key, tool, input); !st) return refuse(st.error());

  auto result = dispatchTool(ctx, tool, input);
  if (result) return {.text = sanitizeOutput(*result), .error = std::nullopt};
  std::string text = sanitizeOutput(result.error().text());
  return {.text = text, .error = Error::wrapping(text, result.error())};
}

}  // namespace kelto
