// Environment variables changed for a test and put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelto::testing {

// Remembers a variable's value the first time it is set or unset through it, and restores every
// remembered value on destruction (or restore()), so a test leaves the environment as it found
// it, also for later changes the test makes to those variables directly.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Puts the remembered values back now and forgets them.
  void restore();

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelto::testing
