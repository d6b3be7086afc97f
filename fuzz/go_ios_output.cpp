// go-ios's output: the error message taken from its standard error, and the JSON objects the
// facts reader looks into. A message is empty only when go-ios logged it so.
#include "fuzz_check.hpp"
#include "ios/device_init/go_ios_error.hpp"
#include "ios/lockdown/macos/facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zavrik_agent::fuzz::as_text(data, size);
  auto message = zavrik_agent::ios::device_init::go_ios_error_message(text);
  // Empty only when go-ios logged an empty message.
  FUZZ_CHECK(!message.empty() || text.find(R"("msg":"")") != std::string_view::npos);
  FUZZ_CHECK(message == "errore sconosciuto" || text.find(message) != std::string_view::npos);
  (void)zavrik_agent::ios::lockdown::macos::lockdown_denies_activation(text);
  (void)zavrik_agent::ios::lockdown::macos::cloud_configuration_applied(text);
  return 0;
}
