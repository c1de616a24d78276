// A transport that wraps another and can be built again around a new inner one, for callers
// that need the process-wide chain with a base of their own (the process exchange).
#pragma once

#include <memory>

#include "base/http_client.hpp"

namespace kelto::http {

class WrappingTransport : public Transport {
 public:
  [[nodiscard]] virtual std::shared_ptr<Transport> inner() const = 0;
  // A new wrapper of the same kind around `next`; what copies share is the wrapper's own affair.
  [[nodiscard]] virtual std::shared_ptr<Transport> rewrap(std::shared_ptr<Transport> next) const = 0;
};

}  // namespace kelto::http
