#pragma once

#include <optional>

#include "app/Controls.h"
#include "app/Requirement.h"

namespace quillmeter {

// What the views show, copied from the model on its executor after every change and handed
// to the interface's thread, so the views never read the model itself.
struct ViewState {
    Controls::State controls;
    std::optional<Requirement> requirement;
};

}  // namespace quillmeter
