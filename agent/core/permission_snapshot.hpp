// One read of the tool permission table for a run of isToolAllowed checks on one thread.
#pragma once

#include <memory>

#include "base/context.hpp"

namespace kelto {

// While one is alive, isToolAllowed on this thread answers from the whole permission table read
// once at its start (a failed read denies every tool), so that building a tool list costs one
// query instead of one or more per tool. Without a database it changes nothing.
class PermissionSnapshot {
 public:
  explicit PermissionSnapshot(const Context& ctx);
  PermissionSnapshot(const PermissionSnapshot&) = delete;
  PermissionSnapshot& operator=(const PermissionSnapshot&) = delete;
  ~PermissionSnapshot();

 private:
  struct Table;
  std::unique_ptr<Table> table_;
  const void* previous_;
};

}  // namespace kelto
