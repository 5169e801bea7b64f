#include "app.hpp"

const bool mivo::desktop::kAutomationBuild = false;

std::function<std::optional<std::string>(const std::string&)> mivo::desktop::automation_save_answer() { return {}; }

std::function<bool()> mivo::desktop::automation_not_responding_answer() { return {}; }
