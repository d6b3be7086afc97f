#pragma once
// The single-fact readers of the component check, shared with the device facts.

#include "ios/readers/ioreg.hpp"

namespace zavrik_agent::tests::component_check {

using ios::readers::battery_serial_from_ioreg;
using ios::readers::ideviceinfo_key;
using ios::readers::ioregistry_dict;

}  // namespace zavrik_agent::tests::component_check
