// Systems without a macOS keychain: nothing can be stored, and the caller logs why; passwords
// are asked of the `security` command on PATH, whatever answers to that name here.
#if !defined(__APPLE__)

#include "host_wifi/macos/keychain.hpp"

namespace zavrik_agent::host_wifi::macos {
namespace {

class no_keychain final : public keychain_store {
 public:
  core::outcome<void> store_generic_password(const std::string&, const std::string&, const std::string&) override {
    return core::fail("nessun portachiavi su questo sistema: il portachiavi esiste solo su macOS");
  }
  bool reads_passwords() const override { return false; }
  std::optional<std::string> find_generic_password(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace

keychain_store& system_keychain_store() {
  static no_keychain store;
  return store;
}

}  // namespace zavrik_agent::host_wifi::macos

#endif
