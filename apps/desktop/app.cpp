#include "app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "app_context.hpp"
#include "app_state.hpp"
#include "blocking_pool.hpp"
#include "dispatcher.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/shell/shell.hpp"

namespace mivo::desktop {

void run() {
  shell::Builder builder;
  builder.dialog_service();

  auto state = std::make_shared<AppState>();
  auto pool = std::make_shared<BlockingPool>();

  builder.setup([](shell::App& app) {
    shell::Window* window = app.window("main");
    if (window == nullptr) {
      std::fputs("the window \"main\" does not exist\n", stderr);
      std::abort();
    }
    window->set_title("Mivo");
  });
  builder.dispatch(Dispatcher(state, pool));
  builder.context(make_app_context());
  builder.automation(kAutomationBuild);
  if (auto answer = automation_save_answer()) builder.save_dialog_answer(std::move(answer));

  std::unique_ptr<shell::App> app;
  try {
    app = builder.build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Mivo: %s\n", e.what());
    std::exit(1);
  }
  app->run();
  // Terminals go with the window as with a terminal program: the process's end closes their
  // masters, which hangs each shell up together with the end of its input. Nothing is sent
  // ahead (a second hang-up while bash handles the first ends it before it hangs up its jobs),
  // nothing waits for the shells, and the jobs they leave are theirs to end.
  // The window is gone. Jobs of the blocking pool that are about to finish may do so; queued
  // ones are dropped, and slow ones (a language-server request up to its time-out, a command
  // waiting on an index build) have no page left to answer, so nothing waits for them.
  pool->stop(std::chrono::milliseconds(250));
  // Index writes under way may finish, within bounds, so that no temporary file is left in
  // the store; later ones are refused.
  finish_pending_writes(std::chrono::seconds(5));
  // The program has no exit handler of its own: the state is not torn down (running jobs
  // still use it), and language servers see their pipes close with the process.
  // Ending here also skips the toolkit's and the webview's teardown, which can take seconds.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace mivo::desktop
