/*
 * Carries per-turn values in a Context under keys with internal linkage, so other code reaches
 * them through these function pairs. Each setter leaves its argument untouched and returns a
 * context that has the value, which the caller must pass on for it to be seen. Ids, the flag and
 * the shared records read back by value with a default, while sinks read back as a pointer.
 */
#include "turns/turn_context.hpp"

namespace kelto {
namespace {

inline constexpr ContextKey<std::string> kQueueInputKey{"queue input"};
inline constexpr ContextKey<std::string> kTemplateInputKey{"template input"};
inline constexpr ContextKey<bool> kApprovalAllowedKey{"approval allowed"};
inline constexpr ContextKey<TurnEventSink> kSecretRequestUIKey{"secret request UI"};
inline constexpr ContextKey<TurnEventSink> kToolRoundsUIKey{"tool rounds UI"};
inline constexpr ContextKey<std::shared_ptr<SessionContextTurn>> kSessionContextTurnKey{
    "session context turn"};
inline constexpr ContextKey<std::shared_ptr<ModelSwitchTurn>> kModelSwitchTurnKey{"model switch turn"};

// A missing key reads as T{}: an empty string, false or a null shared_ptr. Callers therefore can't
// tell an unset id from one set to "".
template <class T>
T valueOr(const Context& ctx, const ContextKey<T>& key) {
  const T* v = ctx.value(key);
  return v ? *v : T{};
}

}  // namespace

Context withQueueInputID(const Context& ctx, std::string id) {
  return withValue(ctx, kQueueInputKey, std::move(id));
}
std::string queueInputID(const Context& ctx) { return valueOr(ctx, kQueueInputKey); }

Context withApprovalAllowed(const Context& ctx, bool allowed) {
  return withValue(ctx, kApprovalAllowedKey, allowed);
}
// Reads false on a context where nobody set the flag, so approval has to be granted explicitly.
bool approvalAllowed(const Context& ctx) { return valueOr(ctx, kApprovalAllowedKey); }

Context withTemplateInputID(const Context& ctx, std::string id) {
  return withValue(ctx, kTemplateInputKey, std::move(id));
}
std::string templateInputID(const Context& ctx) { return valueOr(ctx, kTemplateInputKey); }

Context withSecretRequestSink(const Context& ctx, TurnEventSink sink) {
  return withValue(ctx, kSecretRequestUIKey, std::move(sink));
}
// Null means no sink was set. Otherwise the pointer refers to the context's stored value, so don't
// keep it beyond that context.
const TurnEventSink* secretRequestSink(const Context& ctx) { return ctx.value(kSecretRequestUIKey); }

Context withToolRoundsSink(const Context& ctx, TurnEventSink sink) {
  return withValue(ctx, kToolRoundsUIKey, std::move(sink));
}
const TurnEventSink* toolRoundsSink(const Context& ctx) { return ctx.value(kToolRoundsUIKey); }

Context withSessionContextTurn(const Context& ctx, std::shared_ptr<SessionContextTurn> turn) {
  return withValue(ctx, kSessionContextTurnKey, std::move(turn));
}
std::shared_ptr<SessionContextTurn> sessionContextTurn(const Context& ctx) {
  return valueOr(ctx, kSessionContextTurnKey);
}

Context withModelSwitchTurn(const Context& ctx, std::shared_ptr<ModelSwitchTurn> turn) {
  return withValue(ctx, kModelSwitchTurnKey, std::move(turn));
}
std::shared_ptr<ModelSwitchTurn> modelSwitchTurn(const Context& ctx) {
  return valueOr(ctx, kModelSwitchTurnKey);
}

}  // namespace kelto
