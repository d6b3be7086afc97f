#include "ios/lockdown/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zavrik_agent::ios::lockdown {
namespace {

TEST(catalog_tables, row_counts) {
  EXPECT_EQ(PRODUCT_TYPE_NAMES.size(), 120u);
  EXPECT_EQ(REGION_NAMES.size(), 89u);
  EXPECT_EQ(DEVICE_COLOURS.size(), 271u);
}

TEST(catalog_tables, keys_are_unique_and_names_non_empty) {
  std::set<std::string_view> product_types;
  for (const auto& row : PRODUCT_TYPE_NAMES) {
    EXPECT_TRUE(product_types.insert(row.product_type).second) << row.product_type;
    EXPECT_FALSE(row.name.empty()) << row.product_type;
  }
  std::set<std::string_view> codes;
  std::size_t single_letter = 0;
  for (const auto& row : REGION_NAMES) {
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_FALSE(row.names.empty()) << row.code;
    if (row.code.size() == 1) ++single_letter;
  }
  EXPECT_EQ(single_letter, 11u);
  std::set<std::pair<std::string_view, std::string_view>> colour_keys;
  std::set<std::string_view> coloured_types;
  for (const auto& row : DEVICE_COLOURS) {
    EXPECT_TRUE(colour_keys.insert({row.product_type, row.code}).second)
        << row.product_type << " " << row.code;
    EXPECT_FALSE(row.name.empty());
    coloured_types.insert(row.product_type);
  }
  EXPECT_EQ(coloured_types.size(), 56u);
}

TEST(catalog_tables, colours_sorted_by_type_then_code_in_byte_order) {
  // std::string_view compares as char_traits<char>, i.e. unsigned bytes, which is byte order.
  const bool sorted = std::is_sorted(DEVICE_COLOURS.begin(), DEVICE_COLOURS.end(),
                                     [](const device_colour& a, const device_colour& b) {
                                       return std::pair(a.product_type, a.code) <
                                              std::pair(b.product_type, b.code);
                                     });
  EXPECT_TRUE(sorted);
  // Byte order puts iPhone10 before iPhone5 and "#..." before digits, "17" before "2".
  EXPECT_EQ(DEVICE_COLOURS.front().product_type, "iPhone10,1");
  EXPECT_EQ(DEVICE_COLOURS.front().code, "#e4e7e8");
  EXPECT_EQ(DEVICE_COLOURS.back().product_type, "iPhone9,4");
  EXPECT_EQ(DEVICE_COLOURS.back().code, "6");
}

TEST(catalog_tables, colour_codes_are_digits_or_lower_case_hex) {
  for (const auto& row : DEVICE_COLOURS) {
    const std::string_view c = row.code;
    const bool digits = !c.empty() && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    const bool hex = c.size() == 7 && c[0] == '#' &&
                     std::all_of(c.begin() + 1, c.end(), [](char ch) {
                       return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                     });
    EXPECT_TRUE(digits || hex) << row.product_type << " " << c;
  }
}

struct lookup_case {
  std::string_view key;
  std::optional<std::string_view> expected;
};

TEST(catalog_lookup, model_name) {
  const lookup_case cases[] = {
      {"iPhone14,5", "iPhone 13"},
      {"iphone14,5", std::nullopt},
      {"iPhone14,5 ", std::nullopt},
      {" iPhone14,5", std::nullopt},
      {"iPhone14", std::nullopt},
      {"", std::nullopt},
      {"iPod1,1", "iPod touch"},
      {"iPhone3,3", "iPhone 4"},
      {"iPhone7,1", "iPhone 6 Plus"},
      {"iPhone7,2", "iPhone 6"},
      {"iPhone12,8", "iPhone SE (2020)"},
      {"iPhone17,5", "iPhone 16e"},
      {"iPad6,12", "iPad 5"},
      {"iPad8,8", "iPad Pro (12.9-inch)"},
      {"iPad11,7", "iPad (8th generation)"},
      {"iPhone18,1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model_name(c.key), c.expected) << c.key;
}

TEST(catalog_lookup, region_name) {
  const lookup_case cases[] = {
      {"LL", "US"},
      {"QL", "Italia"},
      {"A", "Canada"},
      {"T", "Italy"},
      {"ZZ", std::nullopt},
      {"ll", std::nullopt},
      {"LL/A", std::nullopt},
      {"", std::nullopt},
      {"ZQ", "Jamaica"},
      {"LA", "Guatemala, Honduras, Colombia, Costa Rica, Peru, El Salvador, Ecuador, Nicaragua, "
             "Barbados, Dominican Republic, Panama, Puerto Rico"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_name(c.key), c.expected) << c.key;
}

struct colour_case {
  std::string_view product_type;
  std::string_view code;
  std::optional<std::string_view> expected;
};

TEST(catalog_lookup, colour_name) {
  const colour_case cases[] = {
      {"iPhone14,5", "2", "Starlight"},
      {"iPhone14,5", "02", std::nullopt},
      {"iPhone14,5", "2 ", std::nullopt},
      {"iPhone5,3", "#46abe0", "Blue"},
      {"iPhone5,3", "#46ABE0", std::nullopt},
      {"iPhone18,1", "9", "Deep Blue"},
      {"iPhone13,4", "18", "Pacific Blue"},
      {"iPhone13,4", "9", "Pacific Blue"},
      {"iPhone13,3", "18", "Gold"},
      {"iPhone10,1", "3", "Gold"},
      {"iPhone10,1", "7", "Gold"},
      {"iPhone9,1", "#e1e4e3", "Black"},
      {"iPhone9,4", "6", "Red"},
      {"iPhone10,3", "4", std::nullopt},
      {"iPhone4,1", "1", std::nullopt},
      {"iPad1,1", "1", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_name(c.product_type, c.code), c.expected) << c.product_type << " " << c.code;
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::lockdown
