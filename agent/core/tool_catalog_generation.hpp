// The tool catalogue generation: raised whenever the set of tools offered to the model may have
// changed, so a running turn rebuilds its tool list before its next model call and a cached list
// of an older generation is built again.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelto {

[[nodiscard]] std::int64_t toolCatalogGeneration();
void bumpToolCatalogGeneration();

// Whether a statement may write a table the tool catalogue is built from. Reads never do.
[[nodiscard]] bool changesToolCatalogueInput(std::string_view sql);

// One connection's writes to those tables: the generation is raised once the change is visible
// to other connections, at once outside a transaction and at its commit inside one, so that a
// catalogue built after the raise never reads the old rows.
class CatalogueWriteWatch {
 public:
  void statement(std::string_view sql, bool inTransaction);
  void ended(bool committed);

 private:
  bool pending_ = false;
};

}  // namespace kelto
