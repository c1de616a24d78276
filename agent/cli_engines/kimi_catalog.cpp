// The Kimi models of the user's config.toml, with their context sizes, behind a digest cache.
#include "cli_engines/kimi_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#include <time.h>

#include <toml++/toml.h>

#include "base/crypto.hpp"
#include "cli_engines/kimi_cli.hpp"

namespace kelto {
namespace {

constexpr std::size_t kConfigLimit = 1 << 20;
constexpr std::string_view kFixedChoices[] = {"kimi-code/k3", "kimi-code/k3-256k", "kimi-code/kimi-for-coding",
                                              "kimi-code/kimi-for-coding-highspeed"};

// What stat says of the file; equal twice means unchanged, unless the first was taken within the
// coarse tick of a write (see fresh).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct CatalogCache {
  std::mutex mu;
  std::string path;
  std::array<std::uint8_t, 32> digest{};
  KimiModelCatalog catalog;
  bool filled = false;
  FileStamp stamp;
  bool stampTrusted = false;  // the content was read well after its last change
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// File times come from a coarse clock: a write in the same tick as the read could leave them as
// they were. Only a stamp older than a second before the read vouches for the content.
bool settledBefore(const FileStamp& s, const timespec& readAt) {
  return s.ctime.tv_sec + 1 < readAt.tv_sec && s.mtime.tv_sec + 1 < readAt.tv_sec;
}

CatalogCache& cache() {
  static auto* c = new CatalogCache();
  return *c;
}

std::int64_t sizeOf(const toml::table* entry) {
  if (entry == nullptr) return 0;
  std::int64_t n = entry->get("max_context_size") != nullptr ? entry->get("max_context_size")->value_or<std::int64_t>(0) : 0;
  return n < 1 ? 0 : n;
}

}  // namespace

KimiModelCatalog parseKimiModelCatalog(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  KimiModelCatalog out;
  out.valid = true;
  const toml::table* models = doc["models"].as_table();
  if (models == nullptr) return out;
  if (auto def = doc["default_model"].value<std::string>()) {
    if (const toml::node* entry = models->get(*def)) out.defaultContext = sizeOf(entry->as_table());
  }
  for (const auto& [alias, node] : *models) {
    const std::string name(alias.str());
    const toml::table* entry = node.as_table();
    if (entry == nullptr || name.size() <= 9 || !name.starts_with("kimi-code/")) continue;
    const std::string provider = entry->get("provider") != nullptr ? entry->get("provider")->value_or<std::string>("") : "";
    if (provider.find("kimi") == std::string::npos) continue;
    out.models.push_back({.alias = name, .contextSize = sizeOf(entry)});
  }
  std::sort(out.models.begin(), out.models.end(),
            [](const KimiDiscoveredModel& a, const KimiDiscoveredModel& b) { return a.alias < b.alias; });
  return out;
}

KimiModelCatalog kimiCLICatalog() {
  const std::string path = kimiConfigDir() + "/config.toml";
  CatalogCache& c = cache();
  std::lock_guard lk(c.mu);
  const std::optional<FileStamp> before = stampOf(path);
  if (!before) return {};
  // Re-reading and hashing the file costs far more than a stat: skip both while it is unchanged.
  if (c.filled && c.stampTrusted && c.path == path && c.stamp == *before) return c.catalog;
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string data(kConfigLimit + 1, '\0');
  const std::size_t n = std::fread(data.data(), 1, data.size(), f);
  const bool readFailed = std::ferror(f) != 0;
  std::fclose(f);
  if (readFailed || n > kConfigLimit) return {};
  data.resize(n);
  const auto digest = sha256(data);
  if (!c.filled || c.path != path || c.digest != digest) {
    c.catalog = parseKimiModelCatalog(data);
    c.path = path;
    c.digest = digest;
    c.filled = true;
  }
  c.stamp = *before;
  c.stampTrusted = settledBefore(*before, readAt);
  return c.catalog;
}

std::vector<std::string> kimiCLIModelChoices() {
  std::vector<std::string> out{"kimi-cli"};
  const KimiModelCatalog cat = kimiCLICatalog();
  if (cat.valid) {
    for (const KimiDiscoveredModel& m : cat.models) out.push_back(m.alias);
  } else {
    out.insert(out.end(), std::begin(kFixedChoices), std::end(kFixedChoices));
  }
  return out;
}

std::int64_t kimiCLIContextSize(std::string_view model) {
  const KimiModelCatalog cat = kimiCLICatalog();
  if (model == "kimi-cli") return cat.defaultContext;
  for (const KimiDiscoveredModel& m : cat.models) {
    if (m.alias == model) return m.contextSize;
  }
  return 0;
}

}  // namespace kelto
