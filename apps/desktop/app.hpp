#pragma once

namespace mivo::desktop {

// The application's entry: builds the shell with its state and dispatcher and runs the event
// loop until the window closes.
void run();

// True only in the automation-enabled binary that end-to-end tests drive.
extern const bool kAutomationBuild;

}  // namespace mivo::desktop
