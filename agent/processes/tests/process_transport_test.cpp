// The process exchange's own transport: the process-wide chain rebuilt around a curl clone with
// a TLS floor and the process's verification setting, and a refusal for layers it cannot rebuild.
#include <gtest/gtest.h>

#include "base/curl_transport.hpp"
#include "base/wrapping_transport.hpp"
#include "processes/process_exchange.hpp"

namespace kelto {
namespace {

// Feeds processTransport chains of transports and inspects what comes back. One test double is a
// wrapping layer that can be rebuilt through inner and rewrap; the other is a plain transport that
// is neither a wrapper nor a curl transport. The first test peels the result layer by layer down
// to its curl transport and reads the options there, while the second expects one fixed error
// text.
class OpaqueTransport final : public http::Transport {
 public:
  Result<http::ClientResponse> roundTrip(const Context&, http::ClientRequest) override { return fail("opaque"); }
};

class TagLayer final : public http::WrappingTransport {
 public:
  explicit TagLayer(std::shared_ptr<http::Transport> next) : next_(std::move(next)) {}
  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest r) override {
    return next_->roundTrip(ctx, std::move(r));
  }
  std::shared_ptr<http::Transport> inner() const override { return next_; }
  // Builds a new layer and leaves this one alone, so the chain passed in stays usable while its
  // copy gets another base.
  std::shared_ptr<http::Transport> rewrap(std::shared_ptr<http::Transport> next) const override {
    return std::make_shared<TagLayer>(std::move(next));
  }

 private:
  std::shared_ptr<http::Transport> next_;
};

TEST(ProcessTransport, RebuildsTheChainWithATLSFloorAndTheVerificationSetting) {
  struct Case {
    http::TLSVersion base;
    bool verify;
    http::TLSVersion want;
  };
  for (const Case& c : std::initializer_list<Case>{{http::TLSVersion::kDefault, true, http::TLSVersion::k1_2},
                                                   {http::TLSVersion::k1_0, false, http::TLSVersion::k1_2},
                                                   {http::TLSVersion::k1_3, true, http::TLSVersion::k1_3}}) {
    // The base starts with the opposite of the wanted setting: verify true gives it insecureTLS
    // true, and the rebuilt one must say false. A setting merely copied over would fail here.
    auto curl = http::newCurlTransport({.minTLS = c.base, .insecureTLS = c.verify});
    auto chain = std::make_shared<TagLayer>(std::make_shared<TagLayer>(curl));
    auto built = processTransport(chain, c.verify);
    ASSERT_TRUE(built) << built.error().text();
    // Two layers as before, around a curl transport that is not the shared one.
    const auto* outer = dynamic_cast<const TagLayer*>(built->transport.get());
    ASSERT_NE(outer, nullptr);
    const auto* middle = dynamic_cast<const TagLayer*>(outer->inner().get());
    ASSERT_NE(middle, nullptr);
    const std::shared_ptr<http::Transport> base = middle->inner();
    EXPECT_NE(base, curl);
    auto options = http::curlTransportOptions(*base);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->minTLS, c.want);
    EXPECT_EQ(options->insecureTLS, !c.verify);
    // The shared transport keeps its own settings.
    EXPECT_EQ(http::curlTransportOptions(*curl)->minTLS, c.base);
    ASSERT_TRUE(built->closeIdle);
    built->closeIdle();
  }
}

// Covers an opaque base, an opaque base under a rebuildable layer, and a null pointer.
TEST(ProcessTransport, ALayerItCannotRebuildIsRefused) {
  for (const std::shared_ptr<http::Transport>& t :
       {std::shared_ptr<http::Transport>(std::make_shared<OpaqueTransport>()),
        std::shared_ptr<http::Transport>(std::make_shared<TagLayer>(std::make_shared<OpaqueTransport>())),
        std::shared_ptr<http::Transport>()}) {
    auto built = processTransport(t, true);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), "Process HTTP transport cannot be configured safely");
  }
}

}  // namespace
}  // namespace kelto
