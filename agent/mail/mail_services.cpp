// Mail services (filled in with mail and calendar).
#include "mail/mail_services.hpp"

namespace kelto {

void loadMailboxesJSON() {}

void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "mail", {"/ui/api/gmail", "/ui/api/email-accounts"});
}

}  // namespace kelto
