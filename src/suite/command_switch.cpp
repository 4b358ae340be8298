/*
 * Reads a loosely typed JSON value as on or off, testing its type first and its content second.
 * RowSwitchedOn settles the cases without a switch itself and hands a present one, whatever its
 * type, to SwitchValueOn.
 */
#include "suite/command_switch.h"

#include <string>

#include <nlohmann/json.hpp>

namespace suite {

bool SwitchValueOn(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "true" || s == "1" || s == "enabled" || s == "开启";
  }
  return false;
}

bool RowSwitchedOn(const nlohmann::json& values) {
  if (!values.is_object()) return true;
  auto it = values.find("enabled");
  if (it == values.end()) return true;
  return SwitchValueOn(*it);
}

}  // namespace suite
