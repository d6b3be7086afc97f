/*
 * Reads one value at a time from a phone with the device tools. A lockdown key comes through
 * ideviceinfo, whose trimmed text is returned. The battery serial comes through
 * idevicediagnostics, whose plist reply is parsed and walked from its top dictionary into the
 * IORegistry entry. Every failure along either path yields none.
 */
#include "ios/readers/ioreg.hpp"

#include "core/text.hpp"

namespace zavrik_agent::ios::readers {

awaitable<std::optional<std::string>> ideviceinfo_key(const std::string& udid, const std::string& key,
                                                      tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", udid, "-k", key});
  if (!run || !run->success()) co_return std::nullopt;
  // The output is held in a named string because `value` is a view into it and must not outlive
  // it.
  const std::string text = run->stdout_text();
  auto value = core::trim(text);
  if (value.empty()) co_return std::nullopt;
  co_return std::string(value);
}

core::plist::node_ref ioregistry_dict(const core::plist::node_ref& reply) {
  if (!reply.is_dict()) return {};
  return reply.get("IORegistry");
}

awaitable<std::optional<std::string>> battery_serial_from_ioreg(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("idevicediagnostics", {"-u", udid, "ioregentry", "AppleSmartBattery"});
  // Empty output is rejected before parsing, so the plist parser is never handed nothing.
  if (!run || !run->success() || run->stdout_bytes.empty()) co_return std::nullopt;
  auto reply = core::plist::value::parse(run->stdout_bytes);
  if (!reply) co_return std::nullopt;
  // ioregistry_dict checks only the outer reply, so the entry's own dictionary type is tested here
  // before Serial is looked up.
  auto registry = ioregistry_dict(reply->ref());
  if (!registry.is_dict()) co_return std::nullopt;
  co_return registry.get("Serial").string_value();
}

}  // namespace zavrik_agent::ios::readers
