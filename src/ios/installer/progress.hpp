#pragma once
// Reads an app-install progress line of ideviceinstaller, e.g.
// "Install: CreatingStagingDirectory (5%)".

#include <optional>
#include <string_view>

namespace zavrik_agent::ios::installer {

// The percentage in the line's last parentheses as a fraction in 0..1; none without one.
std::optional<float> install_progress_fraction(std::string_view line);

}  // namespace zavrik_agent::ios::installer
