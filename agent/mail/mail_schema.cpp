// Schema functions of mail and calendar: placeholders that create nothing until the subsystem is built.
#include "mail/mail_schema.hpp"

namespace kelto {

Status ensureGmailTables(Database&) { return {}; }

}  // namespace kelto
