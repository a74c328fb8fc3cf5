// The composition root: the one place that chooses the Zederez's parts (media, commands, the
// local model runtime, face blurring, the service manager, the sealer and the locale) and hands
// them to the entry point and the run loop. Every subsystem that the program drives through an
// interface is plugged in here, and only here.
//
//   int main(int argc, char** argv) {
//     return runtime::zederezMain(args, runtime::zederezEntry(selfPath()));
//   }
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "runtime/modes.h"

namespace zederez::runtime {

// The entry point's parts for the executable at `executable` (put in the service definition).
// Installs face blurring for the process.
Entry zederezEntry(std::string executable);

// One run-loop attempt with this build's parts (the shape of `RunAttempt`).
core::Error runZederez(const core::Context& ctx, const std::string& envFile,
                       const std::string& dataDir);

}  // namespace zederez::runtime
