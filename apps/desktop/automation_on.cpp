/*
 * Automation build: nothing when MIVO_E2E_SAVE_PATH is unset. Otherwise each download answers that
 * path, whatever it is called, or cancels when the path is empty.
 */
#include <cstdlib>

#include "app.hpp"

const bool mivo::desktop::kAutomationBuild = true;

std::function<std::optional<std::string>(const std::string&)> mivo::desktop::automation_save_answer() {
  const char* path = std::getenv("MIVO_E2E_SAVE_PATH");
  if (path == nullptr) return {};
  return [destination = std::string(path)](const std::string&) -> std::optional<std::string> {
    if (destination.empty()) return std::nullopt;
    return destination;
  };
}
