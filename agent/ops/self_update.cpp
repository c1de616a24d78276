// The update base address.
#include "ops/self_update.hpp"

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/provider_identity.hpp"

namespace kelto {

std::string updateBase() {
  std::string_view base = trimBaseURL(config()->updateBase);
  return base.empty() ? std::string(kMakerAPIBase) : std::string(base);
}

}  // namespace kelto
