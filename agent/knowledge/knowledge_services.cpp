// Knowledge services (filled in with the knowledge base and memory).
#include "knowledge/knowledge_services.hpp"

namespace kelto {

void kbIndexerLoop(const Context&) {}
bool semanticEnabled() { return false; }
void semanticIndexerLoop(const Context&) {}

}  // namespace kelto
