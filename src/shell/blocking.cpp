// Blocking work on a worker thread, its reply on the main thread: the same
// over every event loop, which run_on_main hides.
#include <exception>
#include <thread>
#include <utility>

#include "shell/backend.h"
#include "shell/runtime.h"

namespace taruss {

void run_blocking(std::function<Reply()> work, ReplyFn reply) {
  std::thread([work = std::move(work), reply = std::move(reply)]() mutable {
    Reply result = [&]() -> Reply {
      try {
        return work();
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      } catch (...) {
        return std::unexpected(std::string("unknown error"));
      }
    }();
    run_on_main([reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
  }).detach();
}

}  // namespace taruss
