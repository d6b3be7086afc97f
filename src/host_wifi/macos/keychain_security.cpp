// The login keychain through the Security framework (macOS only): the agent writes its Wi-Fi
// items and reads them back in this process, so no `security` child ever raises a dialog.
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "host_wifi/macos/keychain.hpp"

namespace zavrik_agent::host_wifi::macos {
namespace {

// Owns one Core Foundation reference.
struct cf_release {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using cf_ptr = std::unique_ptr<std::remove_pointer_t<T>, cf_release>;

cf_ptr<CFStringRef> cf_string(const std::string& text) {
  return cf_ptr<CFStringRef>(
      CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

cf_ptr<CFDataRef> cf_data(const std::string& bytes) {
  return cf_ptr<CFDataRef>(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
}

cf_ptr<CFMutableDictionaryRef> cf_dictionary() {
  return cf_ptr<CFMutableDictionaryRef>(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

std::string status_text(OSStatus status) {
  cf_ptr<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  if (message) {
    char buffer[512];
    if (CFStringGetCString(message.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
      return fmt::format("{} (OSStatus {})", buffer, status);
    }
  }
  return fmt::format("OSStatus {}", status);
}

// Owns one Core Foundation reference of any type.
using cf_any = std::unique_ptr<const void, cf_release>;

// A dictionary holding kSecClass generic password, the service and the account.
cf_ptr<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
  auto query = cf_dictionary();
  if (!query) return query;
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service);
  CFDictionarySetValue(query.get(), kSecAttrAccount, account);
  return query;
}

class security_framework_store final : public keychain_store {
 public:
  // The item gets the default access, which trusts the agent alone: the agent reads it back
  // itself (find_generic_password) without a prompt, and no other program reads it silently.
  core::outcome<void> store_generic_password(const std::string& service, const std::string& account,
                                             const std::string& password) override {
    auto service_ref = cf_string(service);
    auto account_ref = cf_string(account);
    auto secret = cf_data(password);
    if (!service_ref || !account_ref || !secret) return core::fail("memoria insufficiente");
    auto query = item_query(service_ref.get(), account_ref.get());
    auto item = item_query(service_ref.get(), account_ref.get());
    auto change = cf_dictionary();
    if (!query || !item || !change) return core::fail("memoria insufficiente");
    CFDictionarySetValue(item.get(), kSecValueData, secret.get());
    CFDictionarySetValue(change.get(), kSecValueData, secret.get());

    std::unique_lock lock(mutex_, busy_wait);
    if (!lock.owns_lock()) return core::fail("portachiavi occupato da un'altra richiesta");
    OSStatus added = SecItemAdd(item.get(), nullptr);
    if (added == errSecSuccess) return {};
    if (added != errSecDuplicateItem) return core::fail(status_text(added));
    OSStatus updated = SecItemUpdate(query.get(), change.get());
    if (updated != errSecSuccess) return core::fail(status_text(updated));
    return {};
  }

  bool reads_passwords() const override { return true; }

  std::optional<std::string> find_generic_password(const std::string& service,
                                                   const std::string& account) override {
    auto service_ref = cf_string(service);
    auto account_ref = cf_string(account);
    if (!service_ref || !account_ref) return std::nullopt;
    auto query = item_query(service_ref.get(), account_ref.get());
    if (!query) return std::nullopt;
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);

    CFTypeRef result = nullptr;
    OSStatus status;
    {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
      // No dialog, ever: an item whose access does not admit the agent (one written by another
      // build of it, say) fails with errSecInteractionNotAllowed instead of asking. The query
      // key covers the items that take it; the file keychain's access prompts heed only the
      // process-wide switch, so that is off for this call and restored after it (this store is
      // the agent's only keychain user, and its calls take turns).
      CFDictionarySetValue(query.get(), kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
      std::unique_lock lock(mutex_, busy_wait);
      if (!lock.owns_lock()) return std::nullopt;
      Boolean allowed = true;
      const bool restore = SecKeychainGetUserInteractionAllowed(&allowed) == errSecSuccess;
      SecKeychainSetUserInteractionAllowed(false);
      status = SecItemCopyMatching(query.get(), &result);
      if (restore) SecKeychainSetUserInteractionAllowed(allowed);
#pragma clang diagnostic pop
    }
    cf_any owned(result);
    if (status != errSecSuccess || !result || CFGetTypeID(result) != CFDataGetTypeID()) return std::nullopt;
    auto data = static_cast<CFDataRef>(result);
    const CFIndex length = CFDataGetLength(data);
    const UInt8* bytes = CFDataGetBytePtr(data);
    if (length <= 0 || !bytes) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

 private:
  // One keychain call at a time: while a read has the process's prompts off, a store must not
  // run (it would fail where it may ask to unlock the keychain). A call that waits longer than
  // `busy_wait` gives up, so a keychain call that never returns holds one pool thread, not all.
  static constexpr std::chrono::seconds busy_wait{5};
  std::timed_mutex mutex_;
};

}  // namespace

keychain_store& system_keychain_store() {
  static security_framework_store store;
  return store;
}

}  // namespace zavrik_agent::host_wifi::macos

#endif
