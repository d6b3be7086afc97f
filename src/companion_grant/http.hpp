#pragma once
// One blocking HTTP(S) request through libcurl, for the grant backend. Call it on the blocking
// pool (core::run_blocking), never on an event-loop thread.
//
// Certificates are always verified; SSL_CERT_FILE, when set, names a PEM bundle of further
// trusted CAs. The proxy variables work as libcurl reads them. Redirects are followed, and
// the bearer token goes only to the origin the request was made to: libcurl drops the
// Authorization header on a redirect to another host, port or scheme.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace zavrik_agent::companion_grant {

struct http_request {
  std::string method;                    // "GET" or "POST"
  std::string url;
  std::string bearer_token;              // sent as "Authorization: Bearer …"
  std::optional<std::string> json_body;  // sent with Content-Type application/json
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

// Performs the request to its end. Raising `cancel` from another thread ends it soon after.
http_outcome perform_http(const http_request& request, http_body_sink& sink, const std::atomic<bool>& cancel);

}  // namespace zavrik_agent::companion_grant
