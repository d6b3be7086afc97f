#pragma once
// One HTTP(S) request through libcurl, for the grant backend.
//
// Each request runs on a thread of its own (`run_http`), never on the blocking pool: a backend
// that accepts and never answers holds that one thread, not one that file work and tool look-ups
// wait for. A request on which fewer than `floor_bytes` move within `stall_limit` ends as a
// dropped connection would, and one with a deadline ends there whatever moves.
//
// Certificates are always verified; SSL_CERT_FILE, when set, names a PEM bundle of further
// trusted CAs. The proxy variables work as libcurl reads them. Redirects are followed, and
// the bearer token goes only to the origin the request was made to: libcurl drops the
// Authorization header on a redirect to another host, port or scheme. A request with a body
// follows only redirects that stay at its origin, so a 307 or 308 cannot carry the body
// elsewhere; a redirect away from it fails the request as no reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"

namespace zavrik_agent::companion_grant {

// How long a request may go without a byte moving, connecting included, before it ends.
inline constexpr std::chrono::seconds STALL_LIMIT{60};

struct http_request {
  std::string method;                    // "GET" or "POST"
  std::string url;
  std::string bearer_token;              // sent as "Authorization: Bearer …"
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  std::chrono::seconds stall_limit = STALL_LIMIT;  // at least 1 s
  // Fewer bytes than this (headers and bodies both ways) within `stall_limit` is a stall too.
  std::uint64_t floor_bytes = 1;
  // The whole request, connecting and every redirect included; none: as long as it moves.
  std::optional<std::chrono::seconds> deadline;
};

// Receives the final reply as it arrives. Returning a text from either call ends the transfer
// with that text as the request's failure.
class http_body_sink {
 public:
  virtual ~http_body_sink() = default;
  // The final reply's status, once, before its first chunk (or at the end for an empty body).
  virtual std::optional<std::string> on_status(long status) = 0;
  virtual std::optional<std::string> on_chunk(std::string_view chunk) = 0;
};

struct http_outcome {
  enum class kind {
    done,         // the whole reply was read; `status` holds its status
    no_client,    // the client could not be set up; `text` says why
    no_reply,     // the request could not be sent or no reply arrived
    body_error,   // the reply's body could not be read to its end; `text` is the client's
    sink_failed,  // the sink ended the transfer; `text` is the sink's
    cancelled,    // `cancel` was raised
  };
  kind what = kind::done;
  long status = 0;   // the final reply's status, when one arrived
  std::string text;
};

// Performs the request to its end, blocking the calling thread. Raising `cancel` from another
// thread ends it within about a second.
http_outcome perform_http(const http_request& request, http_body_sink& sink, const std::atomic<bool>& cancel);

// Performs the request on a thread of its own and resumes the caller on its executor with the
// outcome. The thread holds the request and the sink (hence the shared pointer) and nothing of
// the caller's, so a caller that unwinds first only tells it to stop: it ends within about a
// second, and the sink is destroyed on it then. The sink is the caller's again once this returns.
awaitable<http_outcome> run_http(http_request request, std::shared_ptr<http_body_sink> sink);

// Tells every running request to stop and waits a little (3 s at most) for their threads, each
// of which destroys its sink (a partial download's file) as it ends. For the agent's stop, which
// ends the process without running the exit-time clean-ups; requests started later fail at once.
void end_requests();

}  // namespace zavrik_agent::companion_grant
