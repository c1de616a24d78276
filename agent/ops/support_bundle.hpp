// The support bundle: one diagnostic zip (optionally age-encrypted) of the effective
// configuration, runtime facts, the database as JSON lines and the data folder's files, with
// secrets filtered out unless keys are asked for, and a manifest of everything in it and left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"

namespace kelto {

struct supportOptions {
  bool includeKeys = false;
  bool includeWorkspace = false;
  bool encrypt = false;
  std::string password{};  // wiped once the encryption key is derived
  bool cli = false;
};

struct supportRoot {
  std::string path, archive;
};
struct supportEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};
struct supportOmission {
  std::string path, reason;
};

struct supportManifest {
  std::string createdAt, agentVersion;
  bool includeKeys = false, includeWorkspace = false, encrypted = false;
  std::vector<supportRoot> roots;
  std::vector<supportEntry> entries;
  std::vector<supportOmission> omissions;
  std::vector<std::string> notes;

  [[nodiscard]] nlohmann::ordered_json toJSON() const;
};

inline constexpr std::size_t kSupportMaxEntries = 100000;
inline constexpr std::uint64_t kSupportMaxBytes = 21474836480ull;
inline constexpr std::string_view kSupportBundleTmpPrefix = ".support-bundle-";

// Called before each entry: its archive path, entries so far, content bytes so far.
using SupportProgress = std::function<void(const std::string& path, std::size_t files, std::uint64_t bytes)>;

// Exports into outPath, which must not exist. staging is a private folder for snapshots. The
// options' password is wiped whatever the outcome.
[[nodiscard]] Result<supportManifest> buildSupportBundle(const Context& ctx, Database* db,
                                                         supportOptions& opts, const std::string& staging,
                                                         const std::string& outPath,
                                                         const SupportProgress& progress, const Config& cfg);

// Every row of table, as column -> value (binary as text when it is UTF-8 without zero bytes,
// else {"encoding":"base64","data":...}).
[[nodiscard]] Status supportDBRows(const Context& ctx, Database& db, const std::string& table,
                                   const std::function<Status(nlohmann::json& row)>& fn);

// "kelto-support-YYYYMMDDTHHMMSSZ.zip", with ".age" after it when encrypted.
[[nodiscard]] std::string supportBundleFileName(std::chrono::system_clock::time_point at, bool encrypted);

}  // namespace kelto
