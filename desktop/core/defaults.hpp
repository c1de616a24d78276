// The user defaults: one JSON object in a file, written atomically with mode 0600.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keltomac {

class Defaults {
 public:
  explicit Defaults(std::string path);

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key).has_value(); }
  // Whether some key begins with prefix.
  bool hasPrefix(std::string_view prefix) const;
  // Typed reads: nullopt when missing or of another type.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<long long> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;

  void set(std::string_view key, nlohmann::json value);
  void remove(std::string_view key);

  const std::string& path() const { return path_; }

 private:
  void loadLocked() const;
  void saveLocked();

  std::string path_;
  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  // The file did not parse: it is moved aside before the next write replaces it.
  mutable bool unreadable_ = false;
  mutable nlohmann::json values_ = nlohmann::json::object();
};

// The process-wide store (made on first use at defaultsPath()); tests put their own in.
Defaults& defaults();
void setDefaults(std::shared_ptr<Defaults> store);

}  // namespace keltomac
