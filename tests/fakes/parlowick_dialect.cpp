// Parlowick answers for the fake server.
#include "fakes/parlowick_dialect.hpp"

namespace kelto::testing::parlowick {

ScriptedResponse usersMeAnswer(std::string_view username) {
  return jsonAnswer(200, {{"id", "u1xk3"}, {"username", username}, {"is_bot", true}});
}

ScriptedResponse errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, {{"id", "api.context.session_expired.app_error"},
                             {"message", message},
                             {"status_code", status}});
}

}  // namespace kelto::testing::parlowick
