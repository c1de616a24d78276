// Demo gate (its route tables arrive with demo mode; until then every request passes).
#include "core/demo_gate.hpp"

namespace kelto {

http::Handler demoGate(http::Handler next) { return next; }

}  // namespace kelto
