#pragma once
// The "component_check" host test: dates the phone from its serial, gathers its component
// serials (SysCfg over lockdown, else the device tools) and reports every component made
// clearly later than the phone as replaced.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/plist.hpp"
#include "ios/tool_runner.hpp"
#include "ios/syscfg/syscfg.hpp"
#include "tests/component_check/dating.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests::component_check {

inline constexpr std::string_view COMPONENT_CHECK_CODE = "component_check";

struct syscfg_component_label {
  std::string_view key;  // exact, case-sensitive
  std::string_view label;
};

// Labels of the SysCfg keys that name known parts; other keys get `component_label_from_key`.
extern const std::span<const syscfg_component_label> SYSCFG_COMPONENT_LABELS;

// The label of a SysCfg key: its row of `SYSCFG_COMPONENT_LABELS`, else made from the key.
std::string syscfg_label_for_key(std::string_view key);

// status error, raw {"udid", "error"}.
TestResult component_check_error(std::string_view udid, std::string error);

// True when `text` has at least `min_bytes` bytes, all printable ASCII without blank (0x21..0x7E).
bool is_plain_serial(std::string_view text, std::size_t min_bytes);

// Appends a dated component unless the list already holds one with this label.
// Returns whether it was appended.
bool append_component(std::vector<ComponentResult>& list, std::string_view serial, production_date phone,
                      std::string_view label);

// The SysCfg entries in key byte order, one component per label (the first key wins).
void append_syscfg_components(std::vector<ComponentResult>& list, const ios::syscfg::SysCfgInfo& info,
                              production_date phone);

// The serial-like entries of an IORegistry dictionary: keys containing "serial" (any case)
// with a text or data value, reduced to 0x21..0x7E and kept at 6..30 bytes; sorted by key bytes.
std::vector<std::pair<std::string, std::string>> ioregistry_serials(const core::plist::node_ref& registry);

// One component per label from `ioregistry_serials`, in their order; existing labels stay.
void append_ioregistry_components(std::vector<ComponentResult>& list,
                                  std::span<const std::pair<std::string, std::string>> serials,
                                  production_date phone);

// The result for the gathered list: skip when empty, fail when a component was replaced, else pass.
TestResult component_check_verdict(std::string_view udid, std::string_view phone_serial, production_date phone,
                                   std::vector<ComponentResult> components);

// The whole test for one phone. Never fails: every problem becomes an error or skip result.
// `syscfg_limits` bound the SysCfg query; only tests shorten them.
awaitable<TestResult> run_component_check(const std::string& udid, ios::tool_runner& tools);
awaitable<TestResult> run_component_check(const std::string& udid, ios::tool_runner& tools,
                                          ios::syscfg::syscfg_bounds syscfg_limits);

}  // namespace zavrik_agent::tests::component_check
