// The context of a conversation's work.
#include "session/session_services.hpp"

#include "session/workspace.hpp"

namespace kelto {

Context withSessionKey(const Context& ctx, std::string key) {
  Context c = withSessionKeyValue(withContextMemoryCache(ctx), key);
  return bindSessionWorkspace(c, key);
}

}  // namespace kelto
