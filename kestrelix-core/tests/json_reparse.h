// Turns JSON parsed by an independent parser back into a JsonValue, so tests
// can check that written text means the value it was written from.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrelix/decode/json_value.h"

namespace kestrelix::test {

// Numbers keep the writer's alternatives apart: non-negative integers are
// unsigned, negative ones signed, anything with a point or exponent a double.
// Object members keep the order the parsed type gives them (text order for
// nlohmann::ordered_json).
template <class Json>
decode::JsonValue from_parsed(const Json& j) {
  using decode::JsonValue;
  switch (j.type()) {
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return j.template get<bool>();
    case Json::value_t::number_unsigned:
      return j.template get<std::uint64_t>();
    case Json::value_t::number_integer:
      return j.template get<std::int64_t>();
    case Json::value_t::number_float:
      return j.template get<double>();
    case Json::value_t::string:
      return j.template get<std::string>();
    case Json::value_t::array: {
      JsonValue::Array items;
      for (const Json& item : j) items.push_back(from_parsed(item));
      return items;
    }
    case Json::value_t::object: {
      JsonValue::Object members;
      for (const auto& [key, value] : j.items()) members.push_back({key, from_parsed(value)});
      return members;
    }
    default:
      ADD_FAILURE() << "unexpected JSON type";
      return nullptr;
  }
}

}  // namespace kestrelix::test
