// Stand-ins for the execution text helpers until the execution history lands.
#include "turns/execution_history.hpp"

namespace kelto {

std::string redactExecutionText(std::string_view text) { return std::string(text); }

std::string boundExecutionText(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, limit));
}

}  // namespace kelto
