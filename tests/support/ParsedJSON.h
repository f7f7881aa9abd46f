#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/JSON.h"

namespace quillmeter::test {

// Text a test expects to be JSON, parsed. Text that is not JSON throws, so the test fails
// with the reason rather than reading an empty value.
inline nlohmann::json parsedJSON(std::string_view text) {
    auto value = JSON::parse(text);
    if (!value) throw std::runtime_error("not JSON: " + std::string(text.substr(0, 200)));
    return std::move(*value);
}

}  // namespace quillmeter::test
