// Mail services used at start-up.
#pragma once

namespace kelto {

// Reads mailboxes.json from the workspace into the mailbox registry; never fails.
void loadMailboxesJSON();

}  // namespace kelto
