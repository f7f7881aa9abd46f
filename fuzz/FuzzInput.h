// What the fuzz targets share: the check that stops a run when a property fails, and the
// reading of an input whose first byte chooses how a body is cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quillmeter::fuzz {

// Stops the run, so the fuzzer keeps the input, when a property does not hold.
inline void check(bool ok) {
    if (!ok) std::abort();
}

struct CutBody {
    std::size_t step;  // the length of each piece but the last
    std::string_view body;
};

// The first byte chooses the piece length, 1 to `longest`; the rest is the body. None for an
// empty input.
inline std::optional<CutBody> cutBody(const std::uint8_t* data, std::size_t size,
                                      std::size_t longest) {
    if (size == 0) return std::nullopt;
    return CutBody{static_cast<std::size_t>(data[0] % longest) + 1,
                   std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

}  // namespace quillmeter::fuzz
