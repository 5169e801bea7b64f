#pragma once

#include "mivo/shell/shell.hpp"

namespace mivo::desktop {

// The fixed configuration under which the window and the embedded page are delivered.
shell::AppContext make_app_context();

}  // namespace mivo::desktop
