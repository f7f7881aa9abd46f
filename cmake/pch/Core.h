// Headers that most of the tree includes, compiled once per build and shared by every library
// and program (see cmake/Precompiled.cmake). Only headers from outside the project go here:
// a change of the project's own headers must not rebuild everything.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
