// Request metadata for Plimbo and the maker's hosts: the transport that adds the metadata headers
// and, on chat requests, the conversation's session id; and the pieces it is built from.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/http_client.hpp"

namespace kelto {

// What the model clients learn of a conversation from the session layer above them.
struct ModelSessionHooks {
  // The name of the project of a conversation; "" when it has none (or the hook is unset).
  std::function<std::string(std::string_view key)> sessionProject;
};
void setModelSessionHooks(ModelSessionHooks hooks);

// A workflow name a caller sets for its requests ("web-search", "read-aloud", ...); it wins over
// the workflow of the URL path.
inline constexpr ContextKey<std::string> plimboWorkflowKey{"plimbo-workflow"};

// Wraps `next`: tagged requests get the metadata headers (and chat requests the session id, or
// the identity error before anything is sent); other hosts never receive a session id.
std::shared_ptr<http::Transport> plimboMetaTransport(std::shared_ptr<http::Transport> next);
bool isPlimboMetaTransport(const std::shared_ptr<http::Transport>& t);

// A free text as a metadata token: only a-z, 0-9, ".", "_" and "-", at most 64 bytes; `def`
// when nothing is left.
[[nodiscard]] std::string plimboMetaToken(std::string_view text, std::string_view def);
// The machine name as a token: the HOST_NAME variables, else the host name before its first ".".
[[nodiscard]] std::string plimboHostName();
// "chat", "embedding", "catalog", "dictation", "templates" or "" for a URL path.
[[nodiscard]] std::string plimboWorkflowFromPath(std::string_view path);
// The lower-cased host of a URL text without port ("https://" assumed); "" when blank or broken.
[[nodiscard]] std::string hostOfURL(std::string_view text);

// Whether a request to this URL goes to Plimbo or one of the maker's hosts.
[[nodiscard]] bool plimboTagged(std::string_view url);
// A POST to a tagged host's chat path or to the manager's gateway.
[[nodiscard]] bool plimboChatRequest(std::string_view method, std::string_view url);
// The metadata headers of a tagged request, without the session id.
[[nodiscard]] http::Headers plimboMetaHeaders(const Context& ctx, std::string_view url);

}  // namespace kelto
