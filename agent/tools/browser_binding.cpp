// Computer bindings of browser conversations and tabs, kept in the settings table so that they
// survive restarts; an in-process map stands in without a database.
#include "tools/internal/browser_binding.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "tools/browser_bridge.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOwnerPrefix = "browser_bridge_owner:";
constexpr std::string_view kTabPrefix = "browser_bridge_tab:";
constexpr std::string_view kBindingChanged = "browser computer binding changed; command was not sent";

bool keptInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The stored value of one key: the map's, replaced by the table's row when there is one.
Result<std::string> readBinding(const Context& ctx, Database* db, const BindingMap& memory, const std::string& key) {
  std::string value;
  if (auto it = memory.find(key); it != memory.end()) value = it->second;
  if (db == nullptr) return value;
  std::string stored;
  Status st = db->queryRow(ctx, "SELECT value FROM settings WHERE key=?", dbArgs(key), stored);
  if (st) return stored;
  if (errorIs(st.error(), errNoRows())) return value;
  return std::unexpected(Error::wrapping("cannot read browser computer binding: " + st.error().text(), st.error()));
}

Status bindInTx(const Context& ctx, Database& db, const std::vector<std::string>& keys, const std::string& client) {
  auto began = db.begin(ctx);
  if (!began) {
    return std::unexpected(
        Error::wrapping("cannot save browser computer binding: " + began.error().text(), began.error()));
  }
  DBTx tx = std::move(*began);
  for (const auto& key : keys) {
    auto ins = tx.exec(ctx, "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO NOTHING",
                       dbArgs(key, client));
    if (!ins) {
      (void)tx.rollback();  // the statement's error is what the caller needs
      return std::unexpected(ins.error());
    }
    std::string stored;
    if (Status st = tx.queryRow(ctx, "SELECT value FROM settings WHERE key=?", dbArgs(key), stored); !st) {
      (void)tx.rollback();
      return st;
    }
    if (stored != client) {
      (void)tx.rollback();
      return fail(std::string(kBindingChanged));
    }
  }
  return tx.commit();
}

}  // namespace

std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (keptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool pathSegmentUnescape(std::string_view s, std::string& out) { return http::percentDecode(s, out); }

std::vector<std::string> bridgeRouteKeys(std::string_view path, const BrowserHeaders& headers) {
  std::vector<std::string> keys;
  if (auto it = headers.find("X-Kelto-Conversation"); it != headers.end() && !it->second.empty()) {
    std::string key;
    if (!pathSegmentUnescape(it->second, key)) key = it->second;
    keys.push_back(std::string(kOwnerPrefix) + key);
  }
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  const auto parts = split(p, "/");
  if (parts.size() >= 2 && parts[0] == "session" && !parts[1].empty()) {
    keys.push_back(std::string(kTabPrefix) + parts[1]);
  }
  return keys;
}

Result<std::string> bridgeRouteLocked(const BindingMap& memory, const std::vector<std::string>& keys) {
  auto [ctx, cancel] = withTimeout(Context::background(), 2s);
  auto db = agentDB();
  std::string bound;
  for (const auto& key : keys) {
    std::string value = TRY(readBinding(ctx, db.get(), memory, key));
    if (value.empty()) continue;
    if (bound.empty()) {
      bound = value;
    } else if (value != bound) {
      cancel();
      return fail("browser tab belongs to a different computer than this conversation; open a tab in this conversation");
    }
  }
  cancel();
  return bound;
}

Status bridgeBindLocked(BindingMap& memory, const std::vector<std::string>& keys, const std::string& client) {
  if (keys.empty()) return {};
  auto db = agentDB();
  if (db == nullptr) {
    for (const auto& key : keys) {
      if (auto it = memory.find(key); it != memory.end() && !it->second.empty() && it->second != client) {
        return fail(std::string(kBindingChanged));
      }
    }
    for (const auto& key : keys) memory[key] = client;
    return {};
  }
  auto [ctx, cancel] = withTimeout(Context::background(), 2s);
  std::vector<std::string> unbound;
  for (const auto& key : keys) {
    auto value = readBinding(ctx, db.get(), memory, key);
    if (!value) {
      cancel();
      return std::unexpected(value.error());
    }
    if (*value == client) continue;
    if (!value->empty()) {
      cancel();
      return fail(std::string(kBindingChanged));
    }
    unbound.push_back(key);
  }
  Status st = unbound.empty() ? Status{} : bindInTx(ctx, *db, unbound, client);
  cancel();
  return st;
}

Status bridgeRememberTabsLocked(BindingMap& memory, std::string_view path, const std::string& client,
                                const nlohmann::json& reply) {
  if (path != "/session" && path != "/sessions") return {};
  if (!reply.is_object()) return {};
  std::vector<std::string> keys;
  auto addTab = [&](const nlohmann::json& obj) {
    if (auto it = obj.find("session_id"); it != obj.end() && it->is_string() && !it->get<std::string>().empty()) {
      keys.push_back(std::string(kTabPrefix) + it->get<std::string>());
    }
  };
  addTab(reply);
  if (auto it = reply.find("sessions"); it != reply.end() && it->is_array()) {
    for (const auto& tab : *it) {
      if (tab.is_object()) addTab(tab);
    }
  }
  return bridgeBindLocked(memory, keys, client);
}

}  // namespace kelto
