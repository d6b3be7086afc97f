// The login keychain through the Security framework (macOS only).
#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <fmt/format.h>

#include <memory>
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

// Access for the new item that trusts the agent and /usr/bin/security as well, so that the
// agent's later `security find-generic-password -w` reads the password without a prompt.
cf_ptr<SecAccessRef> access_for_agent_and_security(CFStringRef label) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  SecTrustedApplicationRef self = nullptr;
  SecTrustedApplicationRef security_tool = nullptr;
  if (SecTrustedApplicationCreateFromPath(nullptr, &self) != errSecSuccess) return nullptr;
  cf_ptr<SecTrustedApplicationRef> self_owned(self);
  if (SecTrustedApplicationCreateFromPath("/usr/bin/security", &security_tool) != errSecSuccess) return nullptr;
  cf_ptr<SecTrustedApplicationRef> tool_owned(security_tool);
  const void* apps[] = {self, security_tool};
  cf_ptr<CFArrayRef> trusted(CFArrayCreate(nullptr, apps, 2, &kCFTypeArrayCallBacks));
  SecAccessRef access = nullptr;
  if (!trusted || SecAccessCreate(label, trusted.get(), &access) != errSecSuccess) return nullptr;
  return cf_ptr<SecAccessRef>(access);
#pragma clang diagnostic pop
}

class security_framework_store final : public keychain_store {
 public:
  core::outcome<void> store_generic_password(const std::string& service, const std::string& account,
                                             const std::string& password) override {
    auto service_ref = cf_string(service);
    auto account_ref = cf_string(account);
    auto secret = cf_data(password);
    auto query = cf_dictionary();
    if (!service_ref || !account_ref || !secret || !query) return core::fail("memoria insufficiente");
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service_ref.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account_ref.get());

    auto item = cf_dictionary();
    if (!item) return core::fail("memoria insufficiente");
    CFDictionarySetValue(item.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(item.get(), kSecAttrService, service_ref.get());
    CFDictionarySetValue(item.get(), kSecAttrAccount, account_ref.get());
    CFDictionarySetValue(item.get(), kSecValueData, secret.get());
    auto access = access_for_agent_and_security(service_ref.get());
    if (access) CFDictionarySetValue(item.get(), kSecAttrAccess, access.get());

    OSStatus added = SecItemAdd(item.get(), nullptr);
    if (added == errSecSuccess) return {};
    if (added != errSecDuplicateItem) return core::fail(status_text(added));

    auto change = cf_dictionary();
    if (!change) return core::fail("memoria insufficiente");
    CFDictionarySetValue(change.get(), kSecValueData, secret.get());
    OSStatus updated = SecItemUpdate(query.get(), change.get());
    if (updated != errSecSuccess) return core::fail(status_text(updated));
    return {};
  }
};

}  // namespace

keychain_store& system_keychain_store() {
  static security_framework_store store;
  return store;
}

}  // namespace zavrik_agent::host_wifi::macos

#endif
