// The manager's address: https unless the host is loopback or a scheme is given.
#include "core/manager_address.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(ManagerAddressTest, SchemeByHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"manager.example:8443", "https://manager.example:8443"},
      {"manager.example/", "https://manager.example"},
      {"http://manager.example:80//", "http://manager.example:80"},
      {"HTTPS://m.example", "HTTPS://m.example"},
      {"localhost:9000", "http://localhost:9000"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"127.3.4.5", "http://127.3.4.5"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"user@127.0.0.1:9000", "http://user@127.0.0.1:9000"},
      {"127.evil.example", "https://127.evil.example"},
      {"127.0.0.1.evil.example", "https://127.0.0.1.evil.example"},
      {"127.0.0.256", "https://127.0.0.256"},
      {"128.0.0.1", "https://128.0.0.1"},
      {"localhost@evil.example", "https://localhost@evil.example"},
      {"httpbin.example", "https://httpbin.example"},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(managerBaseURL(in), want) << in;
  // The rest of the address stays as written.
  EXPECT_EQ(withManagerScheme("m.example:8443///"), "https://m.example:8443///");
}

}  // namespace
}  // namespace kelto
