// The command runner: turns the commands listed in every accepted `Sync` into a queue. Each new
// command runs once, in arrival order, strictly one at a time, under a deadline; its
// acknowledgement is kept and posted again after every accepted sync until the workspace stops
// listing the command.
//
//   auto runner = commands::newCommandRunner(attemptCtx, execute, ack);
//   runner->Submit(sync);   // after every accepted sync; returns at once
//   runner->Close();        // cancels the running command and joins the task
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "commands/command_parts.h"
#include "core/context.h"
#include "core/result.h"

namespace zederez::commands {

// The runner's own context, carried by every command's context: work a command starts (a live
// view, a frame transfer) may outlive the command's deadline but not the runner.
//   const core::Context* life = ctx.value<link::commandLifetimeKey>();  // null outside commands
struct commandLifetimeKey {
  using Type = core::Context;
};

// At most this many commands are known at once; further new ones wait for a later Submit.
inline constexpr size_t kMaxCommandTasks = 256;
// No command runs longer than this, whatever its `expires` says.
inline constexpr core::Duration kCommandDeadline = std::chrono::seconds(45);
// Each posting of an acknowledgement.
inline constexpr core::Duration kCommandAckTimeout = std::chrono::seconds(5);

// The acknowledgement table of command `id`: {"id", "result"} with the handler's JSON value, or
// {"id", "errorCode"} with the diagnostic code of the failure. A result that is not JSON counts
// as an internal failure.
std::string commandAck(const std::string& id, const core::Result<std::string>& outcome);

// Creates the runner under a child of `ctx` and starts its task. `execute` and `ack` are called
// on that task only; both must outlive the runner (until Close or destruction, which closes).
std::unique_ptr<CommandRunner> newCommandRunner(const core::Context& ctx, CommandExecutor execute,
                                                CommandAck ack);

}  // namespace zederez::commands
