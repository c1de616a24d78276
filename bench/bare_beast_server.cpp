// Baseline for the HTTP server benchmarks: a bare synchronous Boost.Beast server, a thread per
// connection with keep-alive, answering every request with the same small JSON body, or with the
// bytes of a file and a content type given on the command line; with a certificate and key, the
// same over Asio's OpenSSL stream (TLS 1.2 and up).
//
//   bare_beast_server [port] [file content-type [cert.pem key.pem]]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string gBody = "{\"ok\":true,\"version\":\"0.1.0\",\"uptime_seconds\":0}\n";
std::string gType = "application/json";

template <typename Stream>
void serveRequests(Stream& stream) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, gType);
    res.set(http::field::cache_control, "no-store");
    res.body() = gBody;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) break;
  }
}

void session(tcp::socket socket, ssl::context* tls) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (tls == nullptr) {
    serveRequests(socket);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  serveRequests(stream);
  stream.shutdown(ec);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
    if (argc > 3) {
      std::ifstream in(argv[2], std::ios::binary);
      gBody.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      gType = argv[3];
    }
    std::optional<ssl::context> tls;
    if (argc > 5) {
      tls.emplace(ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      tls->use_certificate_chain_file(argv[4]);
      tls->use_private_key_file(argv[5], ssl::context::pem);
    }
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::thread(session, std::move(socket), tls ? &*tls : nullptr).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_beast_server: %s\n", e.what());
    return 1;
  }
}
