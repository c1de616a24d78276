// One read of the tool permission table for a run of isToolAllowed checks on one thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"

namespace kelto {

// While one is alive, isToolAllowed on this thread answers from the whole permission table read
// once at its start (a failed read denies every tool), so that building a tool list costs one
// query instead of one or more per tool. Without a database it changes nothing. One made while
// another is alive on the same thread reads nothing and answers from the outer one.
class PermissionSnapshot {
 public:
  explicit PermissionSnapshot(const Context& ctx);
  PermissionSnapshot(const PermissionSnapshot&) = delete;
  PermissionSnapshot& operator=(const PermissionSnapshot&) = delete;
  ~PermissionSnapshot();

  // The rows as read, in one string: equal keys mean an equal table, whoever wrote it (a write
  // from outside the agent raises no catalogue generation). A failed read or no database gives
  // an empty key.
  [[nodiscard]] std::string rowsKey() const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  const void* previous_;
};

}  // namespace kelto
