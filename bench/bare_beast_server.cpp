// Baseline for the HTTP server benchmarks: a bare synchronous Boost.Beast server, a thread per
// connection with keep-alive, answering every request with the same small JSON body, or with the
// bytes of a file and a content type given on the command line.
//
//   bare_beast_server [port] [file content-type]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string gBody = "{\"ok\":true,\"version\":\"0.1.0\",\"uptime_seconds\":0}\n";
std::string gType = "application/json";

void session(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, gType);
    res.set(http::field::cache_control, "no-store");
    res.body() = gBody;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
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
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      std::thread(session, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_beast_server: %s\n", e.what());
    return 1;
  }
}
