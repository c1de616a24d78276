// Knowledge-base and memory services started by the entry.
#pragma once

#include "base/context.hpp"

namespace kelto {

// Indexes pending knowledge documents every 20 seconds until the context ends.
void kbIndexerLoop(const Context& ctx);
// Whether a semantic index runs in this configuration.
bool semanticEnabled();
// Starts the semantic indexer once per process.
void semanticIndexerLoop(const Context& ctx);

}  // namespace kelto
