#include "ios/syscfg/pairing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/env.hpp"
#include "core/plist.hpp"

namespace zavrik_agent::ios::syscfg {

std::vector<std::string> pairing_record_paths(std::string_view udid, std::optional<std::string_view> home,
                                              std::optional<std::string_view> appdata) {
  std::vector<std::string> out;
  if (home) out.push_back(fmt::format("{}/Library/Lockdown/{}.plist", *home, udid));
  if (appdata) out.push_back(fmt::format("{}\\Apple Computer\\MobileDevice\\Lockdown\\{}.plist", *appdata, udid));
  out.push_back(fmt::format("/var/lib/lockdown/{}.plist", udid));
  return out;
}

namespace {

// Whole-file read; a directory or unreadable file is simply not a candidate.
bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> pairing_record_paths(std::string_view udid) {
  auto home = core::env_text("HOME");
  auto appdata = core::env_text("APPDATA");
  return pairing_record_paths(udid, home, appdata);
}

core::outcome<pairing_file> read_first_pairing_file(const std::vector<std::string>& paths) {
  std::string bytes;
  for (const auto& p : paths) {
    if (read_whole(p, bytes)) return pairing_file{p, std::move(bytes)};
  }
  std::string text = "Pairing record non trovato. Percorsi cercati:";
  for (const auto& p : paths) text += "\n" + p;
  return core::fail(std::move(text));
}

core::outcome<PairingRecord> parse_pairing_record(std::string_view bytes) {
  auto parsed = core::plist::value::parse(bytes);
  if (!parsed) return core::fail(fmt::format("Cannot parse pairing record: {}", parsed.error()));
  auto root = parsed->ref();
  if (!root.is_dict()) return core::fail("Pairing record: not a plist dict");
  auto host_id = root.get("HostID").string_value();
  if (!host_id) return core::fail("Pairing record: missing HostID");
  auto cert = root.get("HostCertificate").data_value();
  if (!cert) return core::fail("Pairing record: missing HostCertificate");
  auto key = root.get("HostPrivateKey").data_value();
  if (!key) return core::fail("Pairing record: missing HostPrivateKey");
  return PairingRecord{std::move(*host_id), std::move(*cert), std::move(*key)};
}

}  // namespace zavrik_agent::ios::syscfg
