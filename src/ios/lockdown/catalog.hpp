#pragma once
// Fixed mappings from the identifiers a phone reports to names for people:
// ProductType to model name, RegionInfo code to countries, enclosure colour code to colour.
// Lookups compare whole texts exactly (case-sensitive, no trimming); callers fall back
// to the raw identifier when a lookup gives none.

#include <optional>
#include <span>
#include <string_view>

namespace zavrik_agent::ios::lockdown {

struct product_type_name {
  std::string_view product_type;  // such as "iPhone14,5"
  std::string_view name;          // such as "iPhone 13"
};

struct region_name_row {
  std::string_view code;   // RegionInfo up to its first "/", such as "LL"
  std::string_view names;  // such as "US"
};

struct device_colour {
  std::string_view product_type;
  std::string_view code;  // decimal digits or "#" and six lower-case hex digits
  std::string_view name;
};

// Unique identifiers; those sharing a model name sit next to each other.
extern const std::span<const product_type_name> PRODUCT_TYPE_NAMES;
// Unique codes.
extern const std::span<const region_name_row> REGION_NAMES;
// Sorted by product type, then by code, both in byte order. A code means something
// only together with its product type: 18 is "Gold" on iPhone13,3, "Pacific Blue" on iPhone13,4.
extern const std::span<const device_colour> DEVICE_COLOURS;

std::optional<std::string_view> model_name(std::string_view product_type);
std::optional<std::string_view> region_name(std::string_view code);
// The name of the first row whose product type and code both match.
std::optional<std::string_view> colour_name(std::string_view product_type, std::string_view code);

}  // namespace zavrik_agent::ios::lockdown
