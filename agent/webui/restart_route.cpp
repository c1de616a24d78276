#include "webui/restart_route.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/binary_update.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {

void uiHandleRestart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST required");
  if (!geminiLiveSameOrigin(r)) return jsonError(w, 403, "same-origin request required");
  KLOG("[webui] restart requested from {}", clientAddress(r.remoteAddr));
  jsonResponse(w, 200, nlohmann::ordered_json{{"ok", true}, {"message", "restarting"}});
  // Long enough for the answer to reach the page before the process goes.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    restartSelf();
  }).detach();
}

}  // namespace kelto
