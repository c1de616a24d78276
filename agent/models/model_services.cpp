// Model-client services (metadata and catalog arrive with the model clients).
#include "models/model_services.hpp"

namespace kelto {
namespace {

// Passes requests through unchanged until the metadata headers are built.
class PlimboMetaTransport final : public http::Transport {
 public:
  explicit PlimboMetaTransport(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}
  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest request) override {
    return inner_->roundTrip(ctx, std::move(request));
  }

 private:
  std::shared_ptr<http::Transport> inner_;
};

}  // namespace

std::shared_ptr<http::Transport> plimboMetaTransport(std::shared_ptr<http::Transport> inner) {
  return std::make_shared<PlimboMetaTransport>(std::move(inner));
}

bool isPlimboMetaTransport(const std::shared_ptr<http::Transport>& t) {
  return dynamic_cast<PlimboMetaTransport*>(t.get()) != nullptr;
}

}  // namespace kelto
