#pragma once
// The test codes that the companion app runs on the phone itself.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace zavrik_agent::ws_server {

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

}  // namespace zavrik_agent::ws_server
