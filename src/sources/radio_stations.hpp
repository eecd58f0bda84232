#pragma once
// The built-in radio list: what a source service's radio plug-in offers
// until its manifest names other stations.

#include <array>
#include <cstddef>
#include <string_view>

struct radio_station {
    std::string_view name;
    std::string_view url;
    std::string_view cover; // a file name under coverart/radio/
};

constexpr std::size_t radio_station_count = 42;
// Each text fits a field of this size with its NUL.
constexpr std::size_t radio_station_field_size = 256;

extern const std::array<radio_station, radio_station_count> default_station_list;
