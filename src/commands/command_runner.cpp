/*
 * Keeps one task per listed command and works through them on a single thread. Submit updates the
 * task map on the caller's thread and raises a flag; the worker copies the map, sorts it by
 * arrival and takes the tasks in turn. A task with a stored acknowledgement is only posted again,
 * so execution happens once while posting recurs after later syncs. The mutex is released while a
 * command executes or an acknowledgement is posted.
 */
#include "commands/command_runner.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "diagnostics/diagnostics.h"
#include "link/records_json.h"

namespace zederez::commands {

namespace {

using ordered = nlohmann::ordered_json;

struct commandTask {
  link::Record<link::Command> command;
  link::Sync snapshot;
  uint64_t sequence = 0;
  // Guarded by the runner's mu_.
  std::optional<std::string> result;
  std::optional<core::Cancel> cancel;
};

class commandRunner final : public CommandRunner {
 public:
  commandRunner(const core::Context& parent, CommandExecutor execute, CommandAck ack)
      : execute_(std::move(execute)), ack_(std::move(ack)) {
    auto [ctx, cancel] = core::withCancel(parent);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    // Wakes the task when the runner's context ends, however it ends.
    onEnd_ = ctx_.onDone([this] {
      core::MutexLock lock(mu_);
      cv_.notify_all();
    });
    task_ = std::thread([this] { run(); });
  }

  ~commandRunner() override { Close(); }

  void Submit(const link::Sync& sync) override {
    core::MutexLock lock(mu_);
    for (const auto& cmd : sync.commands) {
      // A known id keeps its first command and snapshot, even if the new sync carries other data.
      // The limit is tested before withdrawn tasks are erased below, so the slots they free count
      // from the next Submit on.
      if (tasks_.count(cmd.id) != 0 || tasks_.size() >= kMaxCommandTasks) continue;
      auto task = std::make_shared<commandTask>();
      task->command = cmd;
      task->snapshot = sync;
      task->sequence = ++sequence_;
      tasks_.emplace(cmd.id, std::move(task));
    }
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const bool listed =
          std::any_of(sync.commands.begin(), sync.commands.end(),
                      [&](const link::Record<link::Command>& c) { return c.id == it->first; });
      if (listed) {
        ++it;
        continue;
      }
      // Stops a command that is still executing; cancel is empty until the task's first turn. The
      // worker holds its own shared_ptr, so the task stays valid for it after the erase.
      if (it->second->cancel) (*it->second->cancel)();
      it = tasks_.erase(it);
    }
    wake_ = true;
    cv_.notify_all();
  }

  void Close() override {
    // Must not be called from execute or ack, since they run on the thread that is joined here.
    cancel_();
    if (task_.joinable()) task_.join();
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<commandTask>> order;
      {
        core::UniqueLock lock(mu_);
        while (!wake_ && !ctx_.done()) cv_.wait(lock);
        if (ctx_.done()) return;
        wake_ = false;
        // Copying the pointers lets the lock go before work starts. The map iterates by id, hence
        // the sort by sequence. A Submit during the pass sets wake_ again and brings another pass.
        for (const auto& [id, task] : tasks_) order.push_back(task);
      }
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
      for (const auto& task : order) {
        if (ctx_.done()) return;
        runOne(task);
      }
    }
  }

  // Runs `task` unless it has run already, then posts its acknowledgement.
  void runOne(const std::shared_ptr<commandTask>& task) {
    core::Context cmdCtx = ctx_;
    std::optional<std::string> result;
    {
      core::MutexLock lock(mu_);
      auto it = tasks_.find(task->command.id);
      // The pointer is compared as well because an id withdrawn and then listed again has a new
      // task.
      if (it == tasks_.end() || it->second != task) return;  // withdrawn meanwhile
      core::Clock& clock = ctx_.clock();
      // `expires` is on the local clock; a command past it gets a deadline that has passed.
      const int64_t nowMs = core::unixMillis(clock.now());
      const int64_t expires = task->command.data.expires;
      // With 10,000 ms to expiry the command gets 10 s, with 60,000 ms the full 45 s. An expired
      // one gets zero and is answered with the context's error without executing.
      core::Duration left = kCommandDeadline;
      if (expires <= nowMs) {
        left = core::Duration::zero();
      } else if (expires - nowMs <
                 std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) {
        left = std::chrono::milliseconds(expires - nowMs);
      }
      auto [c, cancel] = core::withDeadline(ctx_, clock.steadyNow() + left);
      cmdCtx = c;
      task->cancel = std::move(cancel);
      result = task->result;
    }
    if (!result) {
      core::Result<std::string> outcome = cmdCtx.err();
      if (!cmdCtx.done()) {
        outcome =
            execute_(cmdCtx.withValue<commandLifetimeKey>(ctx_), task->command, task->snapshot);
        // Even a success is replaced by the context's error if the deadline or a withdrawal came
        // first.
        if (cmdCtx.done()) outcome = cmdCtx.err();
      }
      result = commandAck(task->command.id, outcome);
      core::MutexLock lock(mu_);
      task->result = result;
    }
    {
      core::MutexLock lock(mu_);
      if (task->cancel) (*task->cancel)();
    }
    // Derived from ctx_, as the command's own context has just been cancelled.
    auto [postCtx, postCancel] = core::withTimeout(ctx_, kCommandAckTimeout);
    (void)ack_(postCtx, *result);  // a failed post is repeated after the next sync
  }

  CommandExecutor execute_;
  CommandAck ack_;
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;

  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool wake_ ZEDEREZ_GUARDED_BY(mu_) = false;
  uint64_t sequence_ ZEDEREZ_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<commandTask>> tasks_ ZEDEREZ_GUARDED_BY(mu_);
  // Declared after mu_ and cv_, so it is destroyed before the two that its callback uses.
  core::Subscription onEnd_;
  std::thread task_;
};

}  // namespace

std::string commandAck(const std::string& id, const core::Result<std::string>& outcome) {
  ordered ack;
  ack["id"] = id;
  if (outcome.ok()) {
    auto value = core::parseOrderedJSON(*outcome);
    if (value.ok()) {
      ack["result"] = std::move(*value);
      return core::dumpJSON(ack);
    }
    ack["errorCode"] = "zederez_internal";
    return core::dumpJSON(ack);
  }
  ack["errorCode"] = diagnostics::diagnosticCode(outcome.error());
  return core::dumpJSON(ack);
}

std::unique_ptr<CommandRunner> newCommandRunner(const core::Context& ctx, CommandExecutor execute,
                                                CommandAck ack) {
  return std::make_unique<commandRunner>(ctx, std::move(execute), std::move(ack));
}

}  // namespace zederez::commands
