// `security dump-keychain` text: every block walked once, every account a piece of the dump
// between its pattern and a double quote.
#include "fuzz_check.hpp"
#include "host_wifi/keychain_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zavrik_agent::host_wifi;
  auto text = zavrik_agent::fuzz::as_text(data, size);
  std::size_t blocks_seen = 0;
  {
    dump_blocks blocks(text);
    while (auto block = blocks.next()) {
      FUZZ_CHECK(++blocks_seen <= size + 1);  // the walk ends
      if (auto account = parse_acct_line(*block)) {
        FUZZ_CHECK(account->find('"') == std::string::npos);
        FUZZ_CHECK(text.find(*account) != std::string_view::npos);
      }
    }
  }
  dump_blocks airport(text);
  while (auto name = airport_network_account(airport)) FUZZ_CHECK(name->find('"') == std::string::npos);
  dump_blocks agent(text);
  while (auto name = keychain_account_for(agent, R"("svce"<blob>="QXDiagnosticAgentWifi")")) {
    FUZZ_CHECK(name->find('"') == std::string::npos);
  }
  return 0;
}
