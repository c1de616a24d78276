// knowledge_search, knowledge_get and knowledge_save on the manager's shared knowledge base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

[[nodiscard]] Result<std::string> executeKnowledgeSearch(std::string_view input);
[[nodiscard]] Result<std::string> executeKnowledgeGet(std::string_view input);
[[nodiscard]] Result<std::string> executeKnowledgeSave(std::string_view input);

}  // namespace kelto
