// A configuration change that is kept or dropped as a whole.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace kelto {

struct Config;

// As updateConfig (core/config) for a change that may be declined or refused as a whole: edit
// answers whether to keep its copy. Declined, nothing is saved or published (false). Kept, the
// copy is saved and only then published, so a failed save leaves both the snapshot and
// config.json as they were. edit must not call the configuration's writers.
[[nodiscard]] Result<bool> updateConfigIf(const std::function<bool(Config&)>& edit);

// Applies edit to a copy of the snapshot and publishes it under the writers' mutex, without
// saving: for settings whose lasting copy is kept elsewhere (the manager's). edit must not call
// the configuration's writers.
void publishConfigEdit(const std::function<void(Config&)>& edit);

}  // namespace kelto
