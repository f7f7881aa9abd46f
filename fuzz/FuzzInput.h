// What the fuzz targets share: how a target is declared, the check that stops a run when a
// property fails, and the reading of an input whose first byte chooses how a body is cut into
// pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

namespace quillmeter::fuzz {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);

// The targets of the replay program, by name: it holds every target, so one build serves them
// all.
inline std::map<std::string_view, TestOneInput>& replayTargets() {
    static std::map<std::string_view, TestOneInput> targets;
    return targets;
}

inline bool addReplayTarget(std::string_view name, TestOneInput run) {
    return replayTargets().emplace(name, run).second;
}

// Declares a target's entry, followed by its body with `data` and `size` in scope. Built for
// libFuzzer it is LLVMFuzzerTestOneInput; otherwise a function the replay program finds by the
// target's name. Each target declares it in a namespace of its own.
#ifdef QUILLMETER_LIBFUZZER
#define QUILLMETER_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define QUILLMETER_FUZZ_TARGET(name)                               \
    int testOneInput(const std::uint8_t* data, std::size_t size);  \
    [[maybe_unused]] const bool kReplayable =                      \
        ::quillmeter::fuzz::addReplayTarget(#name, &testOneInput); \
    int testOneInput(const std::uint8_t* data, std::size_t size)
#endif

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
