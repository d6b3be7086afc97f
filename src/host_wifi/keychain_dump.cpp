#include "host_wifi/keychain_dump.hpp"

namespace zavrik_agent::host_wifi {
namespace {

constexpr std::string_view block_start = "keychain: ";
constexpr std::string_view acct_prefix = R"("acct"<blob>=")";
constexpr std::string_view airport_pattern = R"("desc"<blob>="AirPort network password")";

}  // namespace

std::optional<std::string> parse_acct_line(std::string_view block) {
  auto at = block.find(acct_prefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = block.substr(at + acct_prefix.size());
  auto end = value.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(value.substr(0, end));
}

std::optional<std::string_view> dump_blocks::next() {
  if (done_) return std::nullopt;
  auto at = rest_.find(block_start);
  if (at == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  auto block = rest_.substr(0, at);
  rest_.remove_prefix(at + block_start.size());
  return block;
}

std::optional<std::string> keychain_account_for(dump_blocks& blocks, std::string_view pattern) {
  while (auto block = blocks.next()) {
    if (block->find(pattern) == std::string_view::npos) continue;
    if (auto account = parse_acct_line(*block)) return account;
  }
  return std::nullopt;
}

std::optional<std::string> airport_network_account(dump_blocks& blocks) {
  return keychain_account_for(blocks, airport_pattern);
}

}  // namespace zavrik_agent::host_wifi
