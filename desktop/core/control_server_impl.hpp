// The control server's shared state, seen by its listener and its routes.
#pragma once

#include <memory>
#include <optional>
#include <set>

#include <gio/gio.h>

#include "desktop/core/control_server.hpp"

namespace keltomac {

namespace control_detail {
struct Connection;
}

struct ControlServer::Impl {
  ControlServer* owner = nullptr;  // cleared on destruction
  ControlPane* pane = nullptr;
  GSocketService* service = nullptr;
  std::optional<int> bound;
  std::set<std::shared_ptr<control_detail::Connection>> connections;
};

}  // namespace keltomac
