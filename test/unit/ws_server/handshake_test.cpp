/*
 * Runs accept_ws_handshake against raw bytes sent over a loopback socket and checks exactly what
 * comes back. exchange starts a server coroutine on a fresh io_context and a client thread that
 * writes the request and reads until the connection ends. The result records the response bytes,
 * whether a stream opened, and the error text. The tables cover four outcomes: a 101 upgrade for
 * valid requests, silence for anything that is not a WebSocket upgrade, silence with a timeout for
 * a request unfinished at the deadline, and a bare 403 with one warning for a foreign origin.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_capture.hpp"
#include "ws_server/origin.hpp"
#include "ws_server/handshake.hpp"

namespace zavrik_agent::ws_server {
namespace {

// Origins are compared as whole strings, so the trailing slash is part of the second entry.
const std::vector<std::string> allowed = {"http://localhost:5173", "https://dash.example/"};

struct exchange_result {
  std::string response;  // every byte the server wrote before the socket closed
  // True when accept_ws_handshake returned a stream. Otherwise error holds its error text.
  bool opened = false;
  std::string error;
};

// One raw request against accept_ws_handshake on a loopback socket. The server drops the
// connection right after the handshake, so the client reads until end of stream.
exchange_result exchange(const std::string& request,
                         std::chrono::steady_clock::duration deadline = std::chrono::seconds(30)) {
  exchange_result result;
  // response lives outside the io_context block so the client thread can keep appending to it
  // until the join below.
  std::string response;
  std::thread client;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back and handed to the client.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    // The client captures the request by value and response by reference. It stops reading at the
    // first error from read_some, which includes the end of stream after the server closes.
    client = std::thread([&response, port, request] {
      asio::io_context cio;
      tcp::socket s(cio);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      asio::write(s, asio::buffer(request));
      boost::system::error_code ec;
      char buf[4096];
      while (true) {
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        response.append(buf, n);
      }
    });
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto socket = co_await acceptor.async_accept(use_awaitable);
          auto opened = co_await accept_ws_handshake(std::move(socket), allowed, deadline);
          result.opened = static_cast<bool>(opened);
          if (!opened) result.error = opened.error();
        },
        [](std::exception_ptr e) {
          // Rethrows a failure of the server coroutine out of io.run_for, so it surfaces as a test
          // error instead of passing silently.
          if (e) std::rethrow_exception(e);
        });
    // A handshake that waits for more bytes would hang the case; ending the context closes it.
    io.run_for(std::chrono::seconds(10));
  }
  // By this point the io_context has been destroyed, so the server side is closed and the client's
  // read loop ends.
  client.join();
  result.response = std::move(response);
  return result;
}

// Joins the request line and the headers with CRLF, then adds the blank line that ends the header
// block.
std::string request(std::string_view request_line, std::vector<std::string> headers) {
  std::string text(request_line);
  text += "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  return text + "\r\n";
}

// A minimal valid upgrade. Its key is fixed, so the Sec-WebSocket-Accept value checked below is
// fixed too.
const std::vector<std::string> upgrade = {
    "Host: 127.0.0.1:58211",
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    "Sec-WebSocket-Version: 13",
};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// Removes every header that starts with prefix. The match is case-sensitive, and it works here
// because the base headers use exactly this casing.
std::vector<std::string> without(std::vector<std::string> base, std::string_view prefix) {
  std::erase_if(base, [&](const std::string& h) { return h.starts_with(prefix); });
  return base;
}

TEST(handshake, upgrades_that_pass_the_checks_are_accepted_whatever_beast_would_ask) {
  struct row {
    const char* name;
    std::string request;
  } rows[] = {
      {"no origin", request("GET / HTTP/1.1", upgrade)},
      {"allowed origin", request("GET /any/path?q=1 HTTP/1.1", with(upgrade, {"Origin: http://localhost:5173"}))},
      {"header names in other case", request("GET / HTTP/1.1", with(upgrade, {"oRIGIN: https://dash.example/"}))},
      {"origin beyond ASCII counts as absent", request("GET / HTTP/1.1", with(upgrade, {"Origin: http://\xc3\xa8.it"}))},
      // The handshake rule does not ask for a Host header (Beast alone would answer 400).
      {"no host", request("GET / HTTP/1.1", without(upgrade, "Host:"))},
  };
  // The path and query are ignored, header names match in any case, and an origin with non-ASCII
  // bytes is treated as absent, so all of these pass.
  for (const auto& r : rows) {
    test_support::log_capture logs;
    auto got = exchange(r.request);
    EXPECT_TRUE(got.opened) << r.name << ": " << got.error;
    EXPECT_TRUE(got.response.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.name << ": " << got.response;
    for (const char* header : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n",
                               "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"}) {
      EXPECT_NE(got.response.find(header), std::string::npos) << r.name << ": " << got.response;
    }
    // An accepted upgrade logs no warning.
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty()) << r.name;
  }
}

TEST(handshake, requests_that_are_no_upgrade_get_no_response_at_all) {
  struct row {
    const char* name;
    std::string request;
  } rows[] = {
      {"plain GET", request("GET / HTTP/1.1", {"Host: x", "Origin: http://evil.example"})},
      {"POST", request("POST / HTTP/1.1", upgrade)},
      {"HTTP/1.0", request("GET / HTTP/1.0", upgrade)},
      {"no Upgrade header", request("GET / HTTP/1.1", without(upgrade, "Upgrade:"))},
      {"Connection without upgrade", request("GET / HTTP/1.1", with(without(upgrade, "Connection:"), {"Connection: close"}))},
      {"version 8", request("GET / HTTP/1.1", with(without(upgrade, "Sec-WebSocket-Version:"), {"Sec-WebSocket-Version: 8"}))},
      {"no version", request("GET / HTTP/1.1", without(upgrade, "Sec-WebSocket-Version:"))},
      {"no key", request("GET / HTTP/1.1", without(upgrade, "Sec-WebSocket-Key:"))},
      {"bytes after the request", request("GET / HTTP/1.1", upgrade) + "x"},
      {"a body after the request", request("GET / HTTP/1.1", with(upgrade, {"Content-Length: 5"})) + "hello"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n"},
  };
  // Each row breaks one upgrade condition or sends bytes beyond the header block. The server
  // closes without writing anything but still reports an error.
  for (const auto& r : rows) {
    test_support::log_capture logs;
    auto got = exchange(r.request);
    EXPECT_FALSE(got.opened) << r.name;
    EXPECT_EQ(got.response, "") << r.name;
    EXPECT_FALSE(got.error.empty()) << r.name;
    // The origin rule never ran.
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty()) << r.name;
  }
}

TEST(handshake, an_upgrade_request_unfinished_at_the_deadline_is_dropped) {
  auto whole = request("GET / HTTP/1.1", upgrade);
  // The cases are an empty request, a single byte, and everything except the final CRLF. None of
  // them completes the header block within 200 ms.
  for (std::string part : {std::string(), whole.substr(0, 1), whole.substr(0, whole.size() - 2)}) {
    auto got = ws_server::exchange(part, std::chrono::milliseconds(200));
    EXPECT_FALSE(got.opened) << part.size() << " bytes";
    EXPECT_EQ(got.response, "") << part.size() << " bytes";
    EXPECT_EQ(got.error, "The socket was closed due to a timeout") << part.size() << " bytes";
  }
  // The deadline covers the request only: a request in time is upgraded as before.
  EXPECT_TRUE(ws_server::exchange(whole, std::chrono::milliseconds(2000)).opened);
}

TEST(handshake, foreign_origin_gets_the_bare403_and_the_warning) {
  // A change of case, an added slash, a missing slash, the literal null and an empty value each
  // fail the exact match against the list.
  for (std::string origin : {"http://LOCALHOST:5173", "http://localhost:5173/", "https://dash.example", "null", ""}) {
    test_support::log_capture logs;
    auto got = exchange(request("GET / HTTP/1.1", with(upgrade, {"Origin: " + origin})));
    EXPECT_FALSE(got.opened) << origin;
    // The 403 carries no headers, only the body text after the blank line.
    EXPECT_EQ(got.response, "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed") << origin;
    EXPECT_EQ(got.error, "HTTP error: 403 Forbidden") << origin;
    // The warning quotes the origin as sent, so an empty origin ends the message with a space.
    EXPECT_EQ(logs.messages(spdlog::level::warn, "zavrik_agent::ws_server"),
              std::vector<std::string>{"Handshake WS rifiutato: origin non consentito " + origin});
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server
