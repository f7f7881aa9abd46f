#pragma once

#include <cstdint>

#include "usage/Usage.h"

namespace quillmeter::test {

// A usage written in one short call, as the tables of expected totals list them.
inline Usage U(std::int64_t in, std::int64_t out, std::int64_t read, std::int64_t creation) {
    return Usage{in, out, read, creation};
}

}  // namespace quillmeter::test
