#pragma once
// The host's pairing record for one phone: where it is looked for and what the query takes from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"

namespace zavrik_agent::ios::syscfg {

struct PairingRecord {
  std::string host_id;           // "HostID", a text
  std::string host_certificate;  // "HostCertificate", PEM bytes
  std::string host_private_key;  // "HostPrivateKey", PEM bytes (PKCS#1 or PKCS#8)
};

// Candidate record paths, in search order: HOME's Library/Lockdown, APPDATA's MobileDevice folder,
// then /var/lib/lockdown. An unset variable contributes no path.
std::vector<std::string> pairing_record_paths(std::string_view udid, std::optional<std::string_view> home,
                                              std::optional<std::string_view> appdata);

// The same, with HOME and APPDATA read from the environment (values that are not UTF-8 count as unset).
std::vector<std::string> pairing_record_paths(std::string_view udid);

// Parses a record file's bytes (XML or binary property list).
core::outcome<PairingRecord> parse_pairing_record(std::string_view bytes);

// A record file that could be read: its path and bytes.
struct pairing_file {
  std::string path;
  std::string bytes;
};

// Reads the first candidate that reads without error; else the error lists every path tried.
core::outcome<pairing_file> read_first_pairing_file(const std::vector<std::string>& paths);

}  // namespace zavrik_agent::ios::syscfg
