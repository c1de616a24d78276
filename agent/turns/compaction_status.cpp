// Nothing is due until compaction is built.
#include "turns/compaction_status.hpp"

namespace kelto {

CompactionStatus compactionStatusWith(const Context&, const std::string&) { return {}; }

}  // namespace kelto
