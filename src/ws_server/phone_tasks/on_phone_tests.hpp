#pragma once
// On-phone tests: make sure the phone can run the companion app, open its link when there is
// none, have the app run the test and relay its progress and result. Every failure on the way
// becomes one "test_result" with status "error" and a reason in raw.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// The test codes that the companion app runs on the phone itself.
inline constexpr std::string_view COMPANION_TEST_CODES[] = {
    "lcd_colors",       "dead_pixels",         "backlight",            "touch_grid",
    "buttons",          "vibration",           "force_touch",          "accelerometer",
    "gyroscope",        "proximity",           "ambient_light",        "earpiece",
    "speaker_bottom",   "microphone",          "headphone_jack",       "audio_channels",
    "camera_detect",    "camera_front",        "camera_back_wide",     "camera_back_ultrawide",
    "camera_back_telephoto", "flash",          "autofocus_back_wide",  "autofocus_back_ultrawide",
    "autofocus_back_telephoto", "face_id",     "touch_id",             "wifi",
    "bluetooth",        "gps",                 "nfc",                  "sim_reader",
    "voice_call",
};

inline bool is_companion_test(std::string_view code) {
  return std::find(std::begin(COMPANION_TEST_CODES), std::end(COMPANION_TEST_CODES), code) !=
         std::end(COMPANION_TEST_CODES);
}

struct companion_test_request {
  std::string udid;
  std::string test_code;
  std::uint32_t timeout = 30;  // seconds
  std::optional<std::uint32_t> position;
  std::optional<std::uint32_t> total;
};

// Whether AGENT_AUTO_ENABLE_DEV_MODE allows switching developer mode on: exactly "1", or
// "true" in any case. Read anew at every call.
bool auto_enable_dev_mode();

// Starts the test as a phone task, recorded as the slot's newest test, and returns. The task
// holds the slot's exchange permit from the connect to the end, so one phone's tests run one
// after another, in arrival order.
awaitable<void> start_companion_test(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                     companion_test_request request);

// The same, waiting for the test's end; aborting the wait aborts the test.
awaitable<void> run_companion_test(dashboard_connection conn, std::shared_ptr<DeviceSlot> slot,
                                   companion_test_request request);

}  // namespace zavrik_agent::ws_server
