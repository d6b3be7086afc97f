#pragma once
// The grant backend's three calls, each on a thread of its own (see http.hpp) so that neither
// the event loop nor the blocking pool waits on the network. Every request carries the
// dashboard's token as its bearer credential. The grant and the completion are small and end by
// their deadline; the download has none, as long as it keeps above its floor of progress. A
// request on which nothing moves for the stall limit fails as a dropped connection does. An
// aborted caller ends its request within about a second.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "companion_grant/grant.hpp"
#include "companion_grant/http.hpp"
#include "core/asio.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::companion_grant {

// The most of a reply body kept in memory: a grant reply beyond it is unreadable, an error
// reply's text is cut there.
inline constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

// The whole of a grant or completion request: a backend that trickles its reply would otherwise
// hold the install, and the phone, for as long as it likes.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{60};
// The least a download moves in each stall limit: less is a stall.
inline constexpr std::uint64_t DOWNLOAD_FLOOR_BYTES = 64 * 1024;

// The bounds on the backend's requests, at their real values; tests shorten them.
struct backend_bounds {
  std::chrono::seconds stall_limit = STALL_LIMIT;
  std::chrono::seconds request_deadline = REQUEST_DEADLINE;  // grant and completion
  std::uint64_t download_floor_bytes = DOWNLOAD_FLOOR_BYTES;  // per stall limit
};

// POST {base}/v1/companion-grants with the grant request. Failures: the client's own text,
// "richiesta grant companion", "grant companion HTTP {status reason}: {body}",
// "JSON grant companion".
awaitable<core::outcome<Grant>> request_grant(std::string base, std::string token, std::string udid,
                                              std::string bundle_id, std::string ios_version,
                                              std::string device_model, backend_bounds bounds = {});

// GET {base}/v1/companion-grants/{id}/ipa into `ipa_path`: streamed into app.ipa.tmp beside
// it while counted against `max_bytes` and hashed, checked against the grant's size and
// digest, then renamed. On every failure the temporary file is gone. Only a reply outside
// 300-599 is the package.
awaitable<core::outcome<void>> download_grant_ipa(std::string base, std::string token, Grant grant,
                                                  std::filesystem::path ipa_path,
                                                  std::uint64_t max_bytes = MAX_IPA_BYTES,
                                                  backend_bounds bounds = {});

// POST {base}/v1/companion-grants/{id}/complete with the outcome (`error` none on success).
// Whatever happens to the request is ignored.
awaitable<void> complete_grant(std::string base, std::string token, std::string grant_id,
                               std::optional<std::string> error, backend_bounds bounds = {});

}  // namespace zavrik_agent::companion_grant
