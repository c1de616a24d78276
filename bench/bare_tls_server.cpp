// Baseline for the HTTPS benchmarks: bare synchronous Boost.Beast over Asio's OpenSSL stream, a
// thread per connection with keep-alive, TLS 1.2 and up, answering every request with the bytes
// of a file.
//
//   bare_tls_server port cert.pem key.pem body-file content-type
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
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

// The body and type are filled in by main before the accept loop starts and are then just read by
// the connection threads, which is why they need no lock. main loads the certificate, listens on
// loopback and hands each accepted socket to a detached session thread. That thread does the
// handshake and answers requests until an error or the end of keep-alive.
std::string gBody;
std::string gType;

void session(tcp::socket socket, ssl::context& ctx) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  // Kept across requests because a read may take in bytes of the following request, which the next
  // round must find here.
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
    // Sets the content length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  stream.shutdown(ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bare_tls_server port cert.pem key.pem body-file content-type\n");
    return 2;
  }
  try {
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    std::ifstream in(argv[4], std::ios::binary);
    gBody.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    gType = argv[5];
    ssl::context ctx(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.use_certificate_chain_file(argv[2]);
    ctx.use_private_key_file(argv[3], ssl::context::pem);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Port 0 lets the system choose, so the real port is printed; the flush matters when stdout is
    // a pipe and would hold the line back.
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      // std::thread copies its arguments and the context cannot be copied, hence std::ref.
      std::thread(session, std::move(socket), std::ref(ctx)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_tls_server: %s\n", e.what());
    return 1;
  }
}
