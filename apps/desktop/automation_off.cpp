/*
 * Normal build: automation off, and no save-dialog answer installed.
 */
#include "app.hpp"

const bool mivo::desktop::kAutomationBuild = false;

std::function<std::optional<std::string>(const std::string&)> mivo::desktop::automation_save_answer() { return {}; }
