// The process-wide wake signal of the semantic indexer.
#include "core/semantic_wake.hpp"

namespace kelto {

Notifier& semanticIndexWake() {
  static Notifier wake;
  return wake;
}

}  // namespace kelto
