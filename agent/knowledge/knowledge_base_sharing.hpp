// Sharing knowledge bases between projects: the assignments and their changes, the status and
// catalog reports, the guard on deleting a project whose knowledge base others use, and the pin
// of a conversation's knowledge scope at the start of a turn.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/knowledge_base.hpp"

namespace kelto {

class DBDriverConn;

inline constexpr std::chrono::seconds kKBBindLimit{3};
inline constexpr size_t kKBMaxAssignments = 100;

// Changes the scope's project's assignments as the request asks (under the exclusive knowledge
// lock) and returns the scope the action goes on with.
[[nodiscard]] Result<KBScope> kbConfigure(const Context& ctx, DBDriverConn& tx, const KBScope& scope,
                                          KBCaller caller, const KBRequest& req);
// The project's assignments, ordered by knowledge-base id.
[[nodiscard]] Result<std::vector<KBProjectGrant>> kbAssigned(const Context& ctx, DBDriverConn& tx,
                                                             const std::string& project);
// Adds default_kb and knowledge_bases.
[[nodiscard]] Status kbCatalog(const Context& ctx, DBDriverConn& tx, const KBScope& scope, KBResult& result);
// Adds the sharing entries of a status report.
[[nodiscard]] Status kbSharingStatus(const Context& ctx, DBDriverConn& tx, const KBScope& scope, KBResult& result);

// ctx with the conversation's knowledge scope pinned (or the reason it could not be), unless it
// carries a pin for that conversation already.
[[nodiscard]] Context bindKBContext(const Context& ctx, const std::string& session);

}  // namespace kelto
