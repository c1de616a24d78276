// Publishes an edited copy of the live configuration for one scope and the saved one after it.
#pragma once

#include <functional>

#include "core/config.hpp"

namespace kelto {

class ConfigScope {
 public:
  explicit ConfigScope(const std::function<void(Config&)>& edit) : saved_(*config()) {
    Config c = saved_;
    edit(c);
    publishConfig(std::move(c));
  }
  ~ConfigScope() { publishConfig(saved_); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  Config saved_;
};

}  // namespace kelto
