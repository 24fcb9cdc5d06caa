#include "zu/pass/commands/runtime.hpp"

#include <exception>

namespace zu::pass {

CommandRuntime::CommandRuntime(unsigned threads) : pool_(threads) {}

CommandRuntime::~CommandRuntime() { pool_.join(); }

void CommandRuntime::spawn(Reply reply, std::function<void()> task) {
  auto run = [reply, task = std::move(task)]() -> Status {
    try {
      task();
    } catch (...) {
      // An abnormal end must still answer, or the page would wait forever.
      reply.reject(kBlockingTaskText);
    }
    return {};
  };
  pool_.post(task_or_else(std::move(run), [reply] { reply.reject(kBlockingTaskText); }));
}

}  // namespace zu::pass
