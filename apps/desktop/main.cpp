/*
 * Hands control to mivo::desktop::run and exits with 0 once it returns.
 */
#include "app.hpp"

int main() {
  mivo::desktop::run();
  return 0;
}
