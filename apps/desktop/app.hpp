#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mivo::desktop {

// The application's entry: builds the shell with its state and dispatcher and runs the event
// loop until the window closes.
void run();

// True only in the automation-enabled binary that end-to-end tests drive.
extern const bool kAutomationBuild;

// Automation binary only: where a download is saved without showing the save dialog, taken from
// MIVO_E2E_SAVE_PATH ("" cancels). Empty function in the normal binary and when the variable is unset.
std::function<std::optional<std::string>(const std::string&)> automation_save_answer();

}  // namespace mivo::desktop
