#include "app.hpp"

const bool mivo::desktop::kAutomationBuild = true;
