// A data directory, a sealer with its own key store and a fake clock for the memory tests.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "link/protected_file.h"
#include "link/records.h"
#include "memory/camera_agent_journal.h"
#include "platform/keystore.h"
#include "support/temp_dir.h"

namespace zederez::test {

struct MemoryFixture {
  TempDir dir{"zederez-memory"};
  platform::FileKeystore keys{dir.file("keys")};
  link::Sealer sealer{keys};
  // 2026-03-10T12:00:00Z
  core::FakeClock clock{core::WallTime(std::chrono::seconds(1773144000))};
  std::string data = dir.file("data");

  core::WallTime now() const { return clock.now(); }
  std::string journal() const { return dir.file("data/agent-memory/x.mem.journal"); }
};

inline core::WallTime at(std::string_view rfc3339) { return *core::parseRFC3339(rfc3339); }

inline link::Record<link::Camera> camera(std::string id, int64_t revision,
                                         std::string connector = "zed-1", std::string name = "") {
  link::Record<link::Camera> c;
  c.id = std::move(id);
  c.revision = revision;
  c.data.connectorId = std::move(connector);
  c.data.name = name.empty() ? c.id : std::move(name);
  c.data.enabled = true;
  return c;
}

inline memory::agentObservation obs(std::string cam, int64_t rev, core::WallTime t,
                                    std::string text) {
  return memory::agentObservation{std::move(cam), rev, t, std::move(text)};
}

// Every byte of every file under `root` (recursively), for checks that nothing is in the clear.
std::string allBytesUnder(const std::string& root);

}  // namespace zederez::test
