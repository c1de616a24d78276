// Schema functions of voice and answer helpers: placeholders that create nothing until the subsystem is
// built.
#include "voice/voice_schema.hpp"

namespace kelto {

Status ensureFollowupSuggestions(Database&) { return {}; }
Status ensurePush(Database&) { return {}; }
Status ensureShortVoice(Database&) { return {}; }

}  // namespace kelto
