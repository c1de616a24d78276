// The process-wide tool catalogue generation.
#include "core/tool_catalog_generation.hpp"

#include <atomic>

namespace kelto {
namespace {
std::atomic<std::int64_t> gGeneration{0};
}  // namespace

std::int64_t toolCatalogGeneration() { return gGeneration.load(); }

void bumpToolCatalogGeneration() { gGeneration.fetch_add(1); }

}  // namespace kelto
