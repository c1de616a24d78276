// PostgreSQL opening: not built yet, so enabled PostgreSQL settings fail at start-up.
#include "core/db/postgres_open.hpp"

namespace kelto {
namespace {
constexpr const char* kNotBuilt = "PostgreSQL support is not built yet";
}  // namespace

Result<std::shared_ptr<Database>> openPostgresDatabase(const Context&, const std::string&,
                                                       const std::string&) {
  return fail(kNotBuilt);
}

Status preparePostgresSchema(const Context&, Database&, const std::string&) { return fail(kNotBuilt); }

}  // namespace kelto
