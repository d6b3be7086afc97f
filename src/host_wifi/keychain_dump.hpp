#pragma once
// Reading accounts out of the text `security dump-keychain` prints.
//
// A dump is one block per keychain item, each starting with "keychain: ", and an item's
// attributes are lines such as
//     "acct"<blob>="HomeNet"
//     "desc"<blob>="AirPort network password"
// Only those two shapes matter here; everything else about the format is the tool's.

#include <optional>
#include <string>
#include <string_view>

namespace zavrik_agent::host_wifi {

// The account of one block: the text after the first `"acct"<blob>="` up to the next double
// quote. None without the pattern or without a closing quote; "" for an empty account.
std::optional<std::string> parse_acct_line(std::string_view block);

// The blocks of one dump, walked once. The text before the first "keychain: " is a block too.
class dump_blocks {
 public:
  // `dump` must stay alive while the blocks are walked.
  explicit dump_blocks(std::string_view dump) : rest_(dump) {}
  // The next block, or none once every block was taken.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The account of the next block that contains `pattern` and has one; none when the blocks are
// exhausted. Later calls go on from there.
std::optional<std::string> keychain_account_for(dump_blocks& blocks, std::string_view pattern);

// The same for the Mac's saved Wi-Fi networks.
std::optional<std::string> airport_network_account(dump_blocks& blocks);

}  // namespace zavrik_agent::host_wifi
