// Systems without a macOS keychain: nothing can be stored, and the caller logs why.
#if !defined(__APPLE__)

#include "host_wifi/macos/keychain.hpp"

namespace zavrik_agent::host_wifi::macos {
namespace {

class no_keychain final : public keychain_store {
 public:
  core::outcome<void> store_generic_password(const std::string&, const std::string&, const std::string&) override {
    return core::fail("nessun portachiavi su questo sistema: il portachiavi esiste solo su macOS");
  }
};

}  // namespace

keychain_store& system_keychain_store() {
  static no_keychain store;
  return store;
}

}  // namespace zavrik_agent::host_wifi::macos

#endif
