// The wake signal of the semantic indexer: writers of conversation rows notify it without
// waiting, and several writes before the indexer runs wake it once.
#pragma once

#include "base/sync.hpp"

namespace kelto {

Notifier& semanticIndexWake();

}  // namespace kelto
