// The process-wide session write gate.
#include "core/session_write_gate.hpp"

namespace kelto {

SessionWriteGate& sessionWriteGate() {
  static SessionWriteGate gate;
  return gate;
}

}  // namespace kelto
