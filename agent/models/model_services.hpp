// Model-client services used by the entry: request metadata on the default transport and the
// catalog refresh of the configured model.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/http_client.hpp"

namespace kelto {

// The default transport wrapped with the request metadata of the model service.
std::shared_ptr<http::Transport> plimboMetaTransport(std::shared_ptr<http::Transport> inner);
bool isPlimboMetaTransport(const std::shared_ptr<http::Transport>& t);

// Refreshes the model catalog entry of one model, waiting at most `maxWait` for it.
void refreshCatalogForModel(const std::string& model, std::chrono::milliseconds maxWait);

}  // namespace kelto
