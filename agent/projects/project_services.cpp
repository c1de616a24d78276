// Project services (filled in with projects and project processes).
#include "projects/project_services.hpp"

namespace kelto {

void warmPlimboTemplates() {}
void projectProcessLoop(const Context&) {}
void projectRetentionLoop(const Context&) {}

}  // namespace kelto
