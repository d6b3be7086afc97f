// Micro-benchmarks of the pure code on a frame's way and a listing's: the device object's text
// form, frame parsing, the ideviceinfo dump's parse, and the catalog's look-ups.

#include <benchmark/benchmark.h>

#include <string>

#include "core/json_text.hpp"
#include "ios/lockdown/catalog.hpp"
#include "ios/lockdown/macos/device_info.hpp"
#include "ios/lockdown/macos/facts.hpp"
#include "phone_text.hpp"
#include "ws_server/protocol.hpp"

namespace {

using namespace zavrik_agent;
using ios::lockdown::macos::DeviceInfo;

// Sets every field shown here on one device, so the text-form benchmarks measure a device object
// with all these values present rather than a sparse one.
DeviceInfo full_device() {
  DeviceInfo d("00008110-001A2B3C4D5E601E");
  d.model = "iPhone 13";
  d.device_name = "iPhone di Anna";
  d.os_version = "17.4.1";
  d.serial_number = "F2LXK0Q1N70D";
  d.imei = "356789104512345";
  d.region = "US";
  d.color = "Midnight";
  d.battery_level = 0.85f;
  d.battery_health_pct = 90.0f;
  d.battery_cycle_count = 312;
  d.battery_design_capacity_mah = 3227;
  d.developer_mode_enabled = true;
  d.model_number = "MLPF3";
  d.baseband_version = "3.50.03";
  d.wifi_address = "a4:83:e7:11:22:33";
  d.bluetooth_address = "a4:83:e7:11:22:34";
  d.battery_serial = "F8Y2143A1BJQ1FPAE";
  d.battery_manufacture_year = 2021;
  return d;
}

void device_object_text(benchmark::State& state) {
  // The device is built once outside the loop, so only the conversion of the device object to JSON
  // text is timed; DoNotOptimize keeps the unused text from being optimised away.
  const auto d = full_device();
  for (auto _ : state) {
    auto text = core::to_json_text(ws_server::device_object(d));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(device_object_text);

void devices_frame_text_50(benchmark::State& state) {
  // Fifty copies of the same full device, so each iteration builds and serialises a devices frame
  // that lists fifty phones.
  const std::vector<DeviceInfo> devices(50, full_device());
  for (auto _ : state) {
    auto text = core::to_json_text(ws_server::devices_frame(devices));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(devices_frame_text_50);

void parse_frame(benchmark::State& state) {
  // The smallest frame and a run_test frame with both strings and numbers; each iteration parses
  // both, so its time covers the pair.
  const std::string frames[] = {
      R"({"type":"ping"})",
      R"({"type":"run_test","udid":"00008110-001A2B3C4D5E601E","test_code":"battery","timeout":60,"position":1,"total":4})",
  };
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto v = core::parse_json(f);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(parse_frame);

void ideviceinfo_parse(benchmark::State& state) {
  // The dump is made once for phone index 0, so the loop times only the parse.
  const std::string dump = bench::ideviceinfo_dump("00008110-001A2B3C4D5E601E", 0);
  for (auto _ : state) {
    // A newly constructed device on each pass, so no pass starts from fields the previous one set.
    DeviceInfo d("00008110-001A2B3C4D5E601E");
    auto codes = ios::lockdown::macos::apply_ideviceinfo_values(d, dump);
    benchmark::DoNotOptimize(codes);
    benchmark::DoNotOptimize(d);
  }
  // The bytes counted per iteration are the dump's length, so the report adds a parse throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}
BENCHMARK(ideviceinfo_parse);

void catalog_lookups(benchmark::State& state) {
  // Four look-ups per iteration: a hit and a miss on model names, then a region and a colour.
  for (auto _ : state) {
    benchmark::DoNotOptimize(ios::lockdown::model_name("iPhone14,5"));
    benchmark::DoNotOptimize(ios::lockdown::model_name("iPhone99,9"));  // a miss reads every row
    benchmark::DoNotOptimize(ios::lockdown::region_name("LL"));
    benchmark::DoNotOptimize(ios::lockdown::colour_name("iPhone14,5", "1"));
  }
}
BENCHMARK(catalog_lookups);

}  // namespace

BENCHMARK_MAIN();
