// Scoped environment changes of tests.
#include "support/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kelto::testing {

void ScopedEnv::remember(const std::string& name) {
  if (std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) return;
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) ADD_FAILURE() << "setenv " << name << " failed";
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  if (::unsetenv(name.c_str()) != 0) ADD_FAILURE() << "unsetenv " << name << " failed";
  return *this;
}

void ScopedEnv::restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // Failure needs a name with "=" or no memory; set() and unset() report the first case.
    if (it->second) {
      (void)::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      (void)::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

}  // namespace kelto::testing
