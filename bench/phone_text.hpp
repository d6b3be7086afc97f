#pragma once
// What the benchmark's stand-in phones report, in the formats of libimobiledevice 1.3.0 and
// go-ios 1.2.0. Shared by the native stand-in tool and the micro-benchmarks.

#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

// The index is printed as sixteen uppercase hex digits after a fixed prefix: index 0 gives
// 00008110-0000000000000000 and index 26 gives 00008110-000000000000001A, so distinct non-negative
// indices give distinct UDIDs.
inline std::string phone_udid(int index) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00008110-%016X", static_cast<unsigned>(index));
  return buf;
}

// `ideviceinfo -u UDID`: the lockdown values as "Key: value" lines, in the tool's order.
inline std::string ideviceinfo_dump(const std::string& udid, int index) {
  char serial[16];
  // The index is zero-padded to seven digits: index 3 gives F2LXK0000003, twelve characters that
  // fit the sixteen-byte buffer.
  std::snprintf(serial, sizeof serial, "F2LXK%07d", index);
  std::string out;
  // Appends one "Key: value" line; an empty value still gets the separator, as "Key: " followed by
  // the newline.
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
  };
  line("ActivationState", "Activated");
  line("ActivationStateAcknowledged", "true");
  line("BasebandActivationTicketVersion", "V2");
  line("BasebandCertId", "524245983");
  line("BasebandChipID", "1769697");
  line("BasebandMasterKeyHash", "8CB784FEFCE310AAC36067DC0C059854D074FAA0CC20D4ACB2BBBF3594F39544");
  line("BasebandRegionSKU", "AwAAAA==");
  line("BasebandSerialNumber", "Ln5BYg==");
  line("BasebandStatus", "BBInfoAvailable");
  line("BasebandVersion", "3.50.03");
  line("BluetoothAddress", "a4:83:e7:11:22:34");
  line("BoardId", "12");
  line("BrickState", "false");
  line("BuildVersion", "21E236");
  line("CPUArchitecture", "arm64e");
  line("CarrierBundleInfoArray", "");
  line("CertID", "3236584592");
  line("ChipID", "33072");
  line("ChipSerialNo", "AAABAgMEBQY=");
  line("DeviceClass", "iPhone");
  line("DeviceColor", "1");
  // Only DeviceName, SerialNumber and UniqueDeviceID differ between phones; every other line is
  // the same for each index.
  line("DeviceName", "iPhone di Prova " + std::to_string(index));
  line("DieID", "7391838493204012345");
  line("EthernetAddress", "a4:83:e7:11:22:35");
  line("FirmwareVersion", "iBoot-10151.102.3");
  line("FusingStatus", "3");
  line("HardwareModel", "D17AP");
  line("HardwarePlatform", "t8110");
  line("HasSiDP", "true");
  line("HostAttached", "true");
  line("IntegratedCircuitCardIdentity", "8939104520012345678");
  line("InternationalMobileEquipmentIdentity", "356789104512345");
  line("InternationalMobileSubscriberIdentity", "222105123456789");
  line("MLBSerialNumber", "F3X1234567ABCDEF1");
  line("MobileEquipmentIdentifier", "35678910451234");
  line("MobileSubscriberCountryCode", "222");
  line("MobileSubscriberNetworkCode", "10");
  line("ModelNumber", "MLPF3");
  line("NonVolatileRAM", "");
  // Keys starting with a space come right after a key with an empty value, so a parser of this
  // dump also meets lines whose key is indented.
  line(" auto-boot", "dHJ1ZQ==");
  line(" backlight-level", "MTUyNw==");
  line("PartitionType", "GUID_partition_scheme");
  line("PasswordProtected", "false");
  line("PkHash", "GmvVH9xUK9fOkPm2kDyfl0kQxi7HDd5OBnk8sWdqDuc=");
  line("ProductName", "iPhone OS");
  line("ProductType", "iPhone14,5");
  line("ProductVersion", "17.4.1");
  line("ProductionSOC", "true");
  line("ProtocolVersion", "2");
  line("ProximitySensorCalibration", "UHJveGltaXR5IHNlbnNvciBjYWxpYnJhdGlvbiBibG9i");
  line("RegionInfo", "LL/A");
  line("SIMStatus", "kCTSIMSupportSIMStatusReady");
  line("SIMTrayStatus", "kCTSIMSupportSIMTrayInsertedSIM");
  line("SerialNumber", serial);
  line("SoftwareBehavior", "AAAAAAAAAAAAAAAAAAAAAA==");
  line("SoftwareBundleVersion", "");
  line("SupportedDeviceFamilies", "");
  line(" 0", "1");
  line("TelephonyCapability", "true");
  line("TimeIntervalSince1970", "1718000000.123456");
  line("TimeZone", "Europe/Rome");
  line("TimeZoneOffsetFromUTC", "7200.000000");
  line("TrustedHostAttached", "true");
  line("UniqueChipID", "7391838493204012345");
  // The udid argument is printed as given; nothing checks it against phone_udid(index).
  line("UniqueDeviceID", udid);
  line("UseRaptorCerts", "false");
  line("Uses24HourClock", "true");
  line("WiFiAddress", "a4:83:e7:11:22:33");
  line("WirelessBoardSerialNumber", "C7H12345ABCD");
  line("fm-activation-locked", "Tk8=");
  line("fm-spkeys", "");
  line("fm-spstatus", "");
  return out;
}

// `ideviceinfo -u UDID -q com.apple.mobile.battery`.
inline std::string battery_domain() {
  // Takes no phone, so every phone reports these same lines.
  return "BatteryCurrentCapacity: 85\nBatteryIsCharging: false\nExternalChargeCapable: true\n"
         "ExternalConnected: true\nFullyCharged: false\nGasGaugeCapability: true\nHasBattery: true\n";
}

}  // namespace bench
