#pragma once
// Lockdown framing on a live stream: the plain usbmuxd tunnel, or the TLS stream laid over it.
// Both use the same framing and the same error texts.

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "core/plist.hpp"
#include "ios/syscfg/io_bound.hpp"
#include "ios/syscfg/lockdown_proto.hpp"
#include "ios/syscfg/tls.hpp"
#include "ios/syscfg/usbmux.hpp"

namespace zavrik_agent::ios::syscfg {

// Writes one frame: 4-byte big-endian length, then `dict` as an XML property list. Each of
// the two writes is bounded by `limit`.
awaitable<core::outcome<void>> lockdown_send(usbmux_stream& stream, const core::plist::value& dict,
                                             std::chrono::milliseconds limit = SYSCFG_STEP_LIMIT);
awaitable<core::outcome<void>> lockdown_send(tls_stream& stream, const core::plist::value& dict,
                                             std::chrono::milliseconds limit = SYSCFG_STEP_LIMIT);

// Reads one frame and parses its body (XML or binary); a length of 0 fails to parse. Each of
// the two reads (length, body) is bounded by `limit`.
awaitable<core::outcome<core::plist::value>> lockdown_recv(usbmux_stream& stream,
                                                           std::chrono::milliseconds limit = SYSCFG_STEP_LIMIT);
awaitable<core::outcome<core::plist::value>> lockdown_recv(tls_stream& stream,
                                                           std::chrono::milliseconds limit = SYSCFG_STEP_LIMIT);

}  // namespace zavrik_agent::ios::syscfg
