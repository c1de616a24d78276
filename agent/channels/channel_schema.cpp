// Schema functions of the chat channels: placeholders that create nothing until the subsystem is built.
#include "channels/channel_schema.hpp"

namespace kelto {

Status ensureResilienceSchema(Database&) { return {}; }

}  // namespace kelto
