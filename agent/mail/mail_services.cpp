// Mail services (filled in with mail and calendar).
#include "mail/mail_services.hpp"

namespace kelto {

void loadMailboxesJSON() {}

}  // namespace kelto
