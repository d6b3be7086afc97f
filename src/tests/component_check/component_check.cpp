#include "tests/component_check/component_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/component_check/ioreg.hpp"
#include "tests/component_check/log_target.hpp"

namespace zavrik_agent::tests::component_check {
namespace {

constexpr syscfg_component_label label_rows[] = {
    {"MLB#", "Mainboard"}, {"BCMS", "Camera Posteriore"}, {"FCMS", "Camera Frontale"},
    {"Batt", "Batteria"},  {"LCM#", "Display"},           {"MtSN", "Display"},
    {"NSrN", "Touch/Face ID"}, {"WMac", "WiFi"},          {"BMac", "Bluetooth"},
    {"EMac", "Ethernet"},
};

constexpr std::string_view WIRELESS_BOARD_LABEL = "Scheda WiFi/BT";
constexpr std::string_view MAINBOARD_LABEL = "Mainboard";
constexpr std::string_view BATTERY_LABEL = "Batteria";
constexpr std::string_view EXPECTED_TEXT = "Tutti i componenti originali";
// A phone serial must be longer than this to be worth decoding.
constexpr std::size_t MIN_PHONE_SERIAL_BYTES = 10;
constexpr std::size_t MIN_IOREG_SERIAL_BYTES = 6;
constexpr std::size_t MAX_IOREG_SERIAL_BYTES = 30;

spdlog::logger& log() { return core::logger(component_check::LOG_TARGET); }

bool is_plain_byte(char c) { return c >= 0x21 && c <= 0x7E; }

std::string printable_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_plain_byte(c)) out.push_back(c);
  }
  return out;
}

// The text of an IORegistry value that may hold a serial; none for other types.
std::optional<std::string> serial_text(const core::plist::node_ref& value) {
  if (auto text = value.string_value()) return text;
  auto bytes = value.data_value();
  if (!bytes) return std::nullopt;
  // Data serials come NUL-padded, sometimes with blanks inside the padding.
  const std::string decoded = core::lossy_utf8(*bytes);
  std::string_view view = decoded;
  const auto first = view.find_first_not_of('\0');
  if (first == std::string_view::npos) return std::nullopt;
  view = view.substr(first, view.find_last_not_of('\0') - first + 1);
  view = core::trim(view);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const std::span<const syscfg_component_label> SYSCFG_COMPONENT_LABELS{label_rows};

std::string syscfg_label_for_key(std::string_view key) {
  for (const auto& row : SYSCFG_COMPONENT_LABELS) {
    if (row.key == key) return std::string(row.label);
  }
  return component_label_from_key(key);
}

TestResult component_check_error(std::string_view udid, std::string error) {
  return error_result(std::string(COMPONENT_CHECK_CODE), udid, std::move(error));
}

bool is_plain_serial(std::string_view text, std::size_t min_bytes) {
  return text.size() >= min_bytes && std::all_of(text.begin(), text.end(), is_plain_byte);
}

bool append_component(std::vector<ComponentResult>& list, std::string_view serial, production_date phone,
                      std::string_view label) {
  const bool taken = std::any_of(list.begin(), list.end(), [&](const ComponentResult& c) { return c.label == label; });
  if (taken) return false;
  list.push_back(check_component(serial, phone.year, phone.week, label));
  return true;
}

void append_syscfg_components(std::vector<ComponentResult>& list, const ios::syscfg::SysCfgInfo& info,
                              production_date phone) {
  // Key order makes the winner between two keys of one label (LCM# and MtSN) reproducible.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(info.entries.size());
  for (const auto& entry : info.entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) append_component(list, entry->second, phone, syscfg_label_for_key(entry->first));
}

std::vector<std::pair<std::string, std::string>> ioregistry_serials(const core::plist::node_ref& registry) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& [key, value] : registry.items()) {
    // Keys are ASCII in practice; lower-casing the ASCII letters is enough to find "serial".
    if (lower_ascii(key).find("serial") == std::string::npos) continue;
    auto text = serial_text(value);
    if (!text) continue;
    std::string reduced = printable_only(*text);
    if (reduced.size() < MIN_IOREG_SERIAL_BYTES || reduced.size() > MAX_IOREG_SERIAL_BYTES) continue;
    kept.emplace_back(key, std::move(reduced));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return kept;
}

void append_ioregistry_components(std::vector<ComponentResult>& list,
                                  std::span<const std::pair<std::string, std::string>> serials,
                                  production_date phone) {
  for (const auto& [key, serial] : serials) append_component(list, serial, phone, component_label_from_key(key));
}

TestResult component_check_verdict(std::string_view udid, std::string_view phone_serial, production_date phone,
                                   std::vector<ComponentResult> components) {
  TestResult result;
  result.test_code = std::string(COMPONENT_CHECK_CODE);
  if (components.empty()) {
    result.status = TestStatus::skip;
    result.measured_value = "Nessun dato componenti disponibile";
    result.raw = json{{"udid", udid}, {"reason", "SysCfgDict non accessibile e idevicediagnostics non disponibile"}};
    return result;
  }
  std::string replaced;
  for (std::size_t i = 0; const auto* c = next_replaced_component(components, i);) {
    if (!replaced.empty()) replaced += ", ";
    replaced += c->label;
  }
  if (replaced.empty()) {
    result.status = TestStatus::pass;
    result.measured_value = fmt::format("{} componenti verificati — tutti originali", components.size());
  } else {
    result.status = TestStatus::fail;
    result.measured_value = fmt::format("Componenti sostituiti: {}", replaced);
  }
  result.expected_value = std::string(EXPECTED_TEXT);
  result.raw = json{
      {"udid", udid},
      {"phone_serial", phone_serial},
      {"phone_prod_year", phone.year},
      {"phone_prod_week", phone.week},
      {"components", components},
  };
  return result;
}

awaitable<TestResult> run_component_check(const std::string& udid, ios::tool_runner& tools) {
  return run_component_check(udid, tools, ios::syscfg::syscfg_bounds{});
}

awaitable<TestResult> run_component_check(const std::string& udid, ios::tool_runner& tools,
                                          ios::syscfg::syscfg_bounds syscfg_limits) {
  const auto phone_serial = co_await ideviceinfo_key(udid, "SerialNumber", tools);
  if (!phone_serial || phone_serial->size() < MIN_PHONE_SERIAL_BYTES) {
    co_return component_check_error(udid, "Seriale device non disponibile — device non paired");
  }
  const auto phone = phone_date_from_serial(*phone_serial);
  if (!phone) co_return component_check_error(udid, "Impossibile decodificare la data di produzione dal seriale");
  log().debug("Component check: phone prod date = {} (serial={})", to_string(*phone), core::log_safe(*phone_serial));

  std::vector<ComponentResult> components;
  if (auto board = co_await ideviceinfo_key(udid, "WirelessBoardSerialNumber", tools); board && is_plain_serial(*board, 6)) {
    append_component(components, *board, *phone, WIRELESS_BOARD_LABEL);
  }

  // A query that runs out of time is a failure like any other: the tools take over.
  auto syscfg = co_await ios::syscfg::query_syscfg(udid, syscfg_limits);
  if (syscfg) {
    log().debug("SysCfgDict ok: {} keys", syscfg->entries.size());
    append_syscfg_components(components, *syscfg, *phone);
  } else {
    log().warn("SysCfgDict non disponibile ({}): fallback a tool CLI", core::log_safe(syscfg.error()));
    if (auto mlb = co_await ideviceinfo_key(udid, "MLBSerialNumber", tools)) {
      append_component(components, *mlb, *phone, MAINBOARD_LABEL);
    }
    if (auto battery = co_await battery_serial_from_ioreg(udid, tools)) {
      append_component(components, *battery, *phone, BATTERY_LABEL);
    }
    auto run = co_await tools.run("idevicediagnostics", {"-u", udid, "ioregentry", "product"});
    if (run && run->success() && !run->stdout_bytes.empty()) {
      if (auto reply = core::plist::value::parse(run->stdout_bytes)) {
        if (auto registry = ioregistry_dict(reply->ref()); registry.is_dict()) {
          append_ioregistry_components(components, ioregistry_serials(registry), *phone);
        }
      }
    }
  }

  co_return component_check_verdict(udid, *phone_serial, *phone, std::move(components));
}

}  // namespace zavrik_agent::tests::component_check
