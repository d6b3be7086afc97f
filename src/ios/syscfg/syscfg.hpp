#pragma once
// Reads a phone's SysCfg dictionary through usbmuxd and the lockdown service, without external tools.

#include <string>
#include <unordered_map>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "ios/syscfg/io_bound.hpp"

namespace zavrik_agent::ios::syscfg {

// The phone's factory configuration record, cleaned.
struct SysCfgInfo {
  // SysCfg key -> value reduced to the characters 0x21..0x7E; only values of 4 or more characters.
  std::unordered_map<std::string, std::string> entries;
};

// Pairing record, usbmuxd lookup, lockdown session with TLS, diagnostics relay's "SysCfgDict".
// Runs on the caller's task; every failure is one English error text naming the failing step.
// Every connect, read, write and the TLS handshake is bounded by `bounds.step` ("usbmuxd read
// hdr: timed out after 10 s"), and the whole query by `bounds.whole` ("SysCfg query: timed out
// after 30 s").
awaitable<core::outcome<SysCfgInfo>> query_syscfg(const std::string& udid, syscfg_bounds bounds = {});

}  // namespace zavrik_agent::ios::syscfg
