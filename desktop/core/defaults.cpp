// Read once and kept: this process is the file's only writer, and every write goes straight back.
#include "desktop/core/defaults.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {

Defaults::Defaults(std::string path) : path_(std::move(path)) {}

void Defaults::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  auto text = kelto::readFile(path_);
  if (!text) return;  // missing or unreadable: an empty store
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    values_ = std::move(parsed);
  } else {
    unreadable_ = true;
    KLOG("[defaults] {} does not hold a JSON object; reading it as empty", path_);
  }
}

void Defaults::saveLocked() {
  auto dir = std::filesystem::path(path_).parent_path().string();
  if (auto st = kelto::makeDirs(dir, 0700); !st) {
    KLOG("[defaults] {}", st.error().text());
    return;
  }
  if (unreadable_) {
    // Kept for the user to look at rather than silently replaced.
    std::string aside = path_ + ".unreadable-" + std::to_string(std::time(nullptr));
    if (std::rename(path_.c_str(), aside.c_str()) == 0) unreadable_ = false;
  }
  if (auto st = kelto::atomicWriteFile(path_, values_.dump(), 0600); !st) {
    KLOG("[defaults] {}", st.error().text());
  }
}

std::optional<nlohmann::json> Defaults::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool Defaults::hasPrefix(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  loadLocked();
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (std::string_view(it.key()).starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> Defaults::string(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<long long> Defaults::integer(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<double> Defaults::number(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> Defaults::boolean(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void Defaults::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  loadLocked();
  values_[std::string(key)] = std::move(value);
  saveLocked();
}

void Defaults::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  loadLocked();
  if (values_.erase(std::string(key)) == 0) return;
  saveLocked();
}

namespace {
std::mutex gStoreMu;
std::shared_ptr<Defaults> gStore;
}  // namespace

Defaults& defaults() {
  std::lock_guard lock(gStoreMu);
  if (!gStore) gStore = std::make_shared<Defaults>(defaultsPath());
  return *gStore;
}

void setDefaults(std::shared_ptr<Defaults> store) {
  std::lock_guard lock(gStoreMu);
  gStore = std::move(store);
}

}  // namespace keltomac
