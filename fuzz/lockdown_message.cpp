// One lockdown frame as the client reads it: the 4-byte big-endian length, a body of that size
// as a property list, then every reply reader of the SysCfg query.
#include <cstring>

#include "fuzz_check.hpp"
#include "ios/syscfg/lockdown_proto.hpp"
#include "ios/syscfg/syscfg_reply.hpp"

namespace syscfg = zavrik_agent::ios::syscfg;
namespace plist = zavrik_agent::core::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < syscfg::LOCKDOWN_LENGTH_SIZE) return 0;
  std::array<unsigned char, syscfg::LOCKDOWN_LENGTH_SIZE> prefix{};
  std::memcpy(prefix.data(), data, prefix.size());
  auto length = syscfg::decode_lockdown_length(prefix);
  FUZZ_CHECK(syscfg::encode_lockdown_length(length) == prefix);

  auto body_size = syscfg::lockdown_body_size(length);
  if (!body_size) {
    FUZZ_CHECK(length > syscfg::LOCKDOWN_MAX_FRAME);
    return 0;
  }
  FUZZ_CHECK(*body_size == length);
  auto rest = zavrik_agent::fuzz::as_text(data, size).substr(syscfg::LOCKDOWN_LENGTH_SIZE);
  if (rest.size() < *body_size) return 0;
  auto reply = plist::value::parse(rest.substr(0, *body_size));
  if (!reply) return 0;
  auto r = reply->ref();

  if (auto error = syscfg::check_lockdown_error(r, "StartSession"))
    FUZZ_CHECK(error->starts_with("StartSession: device error: "));
  // The log form is quoted and escaped: no control character of the peer's reaches the log.
  auto type = syscfg::query_type_for_log(r);
  FUZZ_CHECK(type == "None" || (type.starts_with("Some(\"") && type.ends_with("\")")));
  for (unsigned char c : type) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  (void)syscfg::start_service_port(r);

  if (auto info = syscfg::parse_syscfg_reply(r)) {
    for (const auto& [key, value] : info->entries) {
      FUZZ_CHECK(value.size() >= 4);
      for (unsigned char c : value) FUZZ_CHECK(c >= 0x21 && c <= 0x7E);
    }
  }
  return 0;
}
