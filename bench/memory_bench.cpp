// Agent memory and journal costs beside their floor, on the same bytes in the same run:
//
//   MemChange     mem load + change + save of a scope with 20 rules, 200 turns, 50 pending notices
//   MemLoad       the same load without a change (what patrol does before every look)
//   MemFloor      plain read + AES-GCM open + JSON parse of that memory file
//   JournalRank   readJournal + rankJournal over 30 days x 4 cameras x 288 observations
//   JournalFloor  plain read + AES-GCM open + JSON parse of the same 120 day files
//
// Files live in ZEDEREZ_BENCH_DIR, else /dev/shm (so the figures are the code's cost, not the
// disk's fsync), else /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "link/protected_file.h"
#include "memory/camera_agent_journal.h"
#include "memory/camera_agent_memory.h"
#include "platform/keystore.h"

namespace {

using namespace zederez;
using namespace std::chrono_literals;

// Prepares one scope's memory file and a month of journal day files in a temporary directory,
// sealed as the memory code stores them, and times loading, changing and ranking them beside plain
// reads of the same bytes. World holds the paths, keys and sealer that all the benchmarks share,
// and is built on first use, before the caller's timed loop. The memory must be made before the
// journal, whose path derives from it. Each memory benchmark first restores the file, so they can
// run in any order.
struct World {
  std::string root;
  std::unique_ptr<platform::FileKeystore> keys;
  // Built on *keys, so it is declared after it: members are destroyed in reverse order and the
  // sealer goes first.
  std::unique_ptr<link::Sealer> sealer;
  // A fixed clock, so ages and retention come out the same on every run.
  core::WallTime now = core::WallTime(std::chrono::seconds(1773144000));
  std::string memPath;
  std::string memFile;  // the sealed file as first written, restored before every change
  std::string journal;
  // Camera id to the number 3 that its observations carry too; readJournal takes this map.
  std::map<std::string, int64_t> cameras;
  std::vector<std::string> dayFiles;

  World() {
    const char* base = std::getenv("ZEDEREZ_BENCH_DIR");
    // An empty variable counts as unset.
    std::string dir = base && *base ? base : (core::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    std::string tmpl = dir + "/zederez-bench-memory-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so tmpl is the real path only
    // after this call.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    keys = std::make_unique<platform::FileKeystore>(root + "/keys");
    sealer = std::make_unique<link::Sealer>(*keys);
    makeMemory();
    makeJournal();
  }
  ~World() { (void)core::removeAll(root); }

  void makeMemory() {
    memory::agentMemory m;
    for (int i = 0; i < 20; ++i) {
      m.Rules.push_back("Tell me when a delivery van parks in front of gate " + std::to_string(i) +
                        " for more than five minutes, but not on weekends.");
    }
    for (int i = 0; i < 200; ++i) {
      memory::agentLine l;
      l.role = i % 2 ? "assistant" : "user";
      l.text = i % 2 ? "Yesterday at 14:05 a white van stopped at the gate for about eight "
                       "minutes; the driver carried two parcels to the door."
                     : "Was there a delivery at the gate yesterday afternoon?";
      // Oldest first: turn 0 lies 200 minutes back, turn 199 one minute.
      l.at = now - std::chrono::minutes(200 - i);
      l.views = {{"cam-1", 3}, {"cam-2", 5}};
      if (i % 2) l.steps = {{"request", "", "", 0, 0}, {"recall", "", "", 0, 0}};
      m.Turns.push_back(std::move(l));
    }
    for (int i = 0; i < 50; ++i) {
      memory::agentPending p;
      // Adding 10 keeps the suffix at two digits, 10 to 59, so all the ids have the same length.
      p.id = "3f2b8c1e-0000-4000-8000-0000000000" + std::to_string(10 + i);
      p.cameraId = "cam-" + std::to_string(i % 4);
      p.revision = 3;
      p.epoch = 7;
      p.decision = "message";
      p.summary = "A person climbs over the fence next to the garden shed.";
      p.at = now - std::chrono::minutes(i);
      p.requestedActions = {{"act-1", "SMS"}};
      p.steps = {{"seen", p.cameraId, "A person near the fence.", 0, 0}, {"clip", "", "8", 0, 0}};
      // The keys differ, so all 50 notices stay separate entries. The move comes last because
      // p.steps above reads p.cameraId.
      m.Pending["key-" + std::to_string(i)] = std::move(p);
    }
    // MemChange asks about cam-2:gate, a key that is not stored here.
    m.Episodes["cam-1:fence"] = now - 2min;
    m.EpisodeHistory["cam-1:fence"] = {now - 8min, now - 2min};
    link::Record<link::Camera> cam;
    cam.data.connectorId = "zed-1";
    memPath = memory::memoryPath(root + "/data", 7, cam);
    // Setup failures abort, as no benchmark could give a meaningful figure without this file.
    if (!sealer->writeProtectedFile(memPath, memory::encodeMemory(m)).ok()) std::abort();
    // Keeps the sealed bytes as they are on disk, so a restore is a plain write without sealing
    // again.
    memFile = *core::readFile(memPath);
  }

  void makeJournal() {
    journal = memPath + ".journal";
    const char* texts[] = {"An empty driveway in daylight; the gate is closed.",
                           "A white van parks by the gate and a courier carries a parcel.",
                           "A red car drives out; a person walks a dog along the fence.",
                           "Rain on the lens; nothing moves in the yard."};
    for (int c = 0; c < 4; ++c) {
      const std::string id = "cam-" + std::to_string(c);
      cameras[id] = 3;
      std::vector<memory::agentObservation> all;
      for (int day = 0; day < 30; ++day) {
        // Midnight UTC of each day: day 0 is 29 days before today and day 29 is today.
        const core::WallTime start =
            std::chrono::floor<std::chrono::days>(now) - std::chrono::days(29 - day);
        // 288 steps of 5 minutes make up 24 hours.
        for (int k = 0; k < 288; ++k) {
          // The offset of c seconds keeps the cameras from sharing a timestamp.
          const core::WallTime t = start + k * 5min + std::chrono::seconds(c);
          // Leaves out the future and anything past retention. The clock stands at noon UTC, so
          // today ends at step 144 for camera 0 and, because of the offset, at 143 for the others.
          if (t > now || t <= now - memory::kJournalRetention) continue;
          // Texts rotate with step and camera: at step 0 camera 1 gets the van text. One text in
          // four holds the words JournalRank looks for.
          all.push_back({id, 3, t, "Camera " + id + ": " + texts[(k + c) % 4]});
        }
      }
      if (!memory::migrateJournal(*sealer, journal, all, now).ok()) std::abort();
    }
    // Collects whatever files the journal wrote, so JournalFloor reads exactly those without
    // knowing their layout.
    for (const auto& e : std::filesystem::recursive_directory_iterator(journal)) {
      if (e.is_regular_file()) dayFiles.push_back(e.path().string());
    }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void MemChange(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    // The save in the last iteration altered the file. Writing the first version back, with the
    // clock paused, makes each iteration start from the same state.
    if (!core::writeFileAtomic(w.memPath, w.memFile).ok()) state.SkipWithError("restore");
    state.ResumeTiming();
    // The callback returns true when sameEpisode says no, which tells loadMemory that something
    // changed.
    auto m = memory::loadMemory(*w.sealer, w.memPath, w.now, [&](memory::agentMemory& mm) {
      return !mm.sameEpisode("cam-2:gate", w.now);
    });
    if (!m.ok()) state.SkipWithError("mem");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.memFile.size()));
}
BENCHMARK(MemChange)->Unit(benchmark::kMicrosecond);

void MemLoad(benchmark::State& state) {
  World& w = world();
  if (!core::writeFileAtomic(w.memPath, w.memFile).ok()) state.SkipWithError("restore");
  for (auto _ : state) {
    // No callback, so this measures loading without a change.
    auto m = memory::loadMemory(*w.sealer, w.memPath, w.now, nullptr);
    if (!m.ok()) state.SkipWithError("mem");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.memFile.size()));
}
BENCHMARK(MemLoad)->Unit(benchmark::kMicrosecond);

void MemFloor(benchmark::State& state) {
  World& w = world();
  if (!core::writeFileAtomic(w.memPath, w.memFile).ok()) state.SkipWithError("restore");
  for (auto _ : state) {
    auto bytes = core::readFile(w.memPath);
    // The first 36 bytes are not part of what unprotect takes; JournalFloor skips the same number.
    auto plain = w.sealer->unprotect(std::string_view(*bytes).substr(36));
    auto j = nlohmann::json::parse(*plain);
    benchmark::DoNotOptimize(j);
  }
  // All three memory benchmarks count the size of the original sealed file, so their byte rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.memFile.size()));
}
BENCHMARK(MemFloor)->Unit(benchmark::kMicrosecond);

void JournalRank(benchmark::State& state) {
  World& w = world();
  size_t n = 0;
  for (auto _ : state) {
    // The default WallTime is the epoch, earlier than every observation stored here.
    auto list =
        memory::readJournal(*w.sealer, w.journal, w.cameras, core::WallTime{}, w.now, w.now);
    if (!list.ok()) state.SkipWithError("read");
    // Overwritten each time, so the counter shows the observations of one read and not a sum.
    n = list->size();
    auto hits = memory::rankJournal(*list, {"van", "parcel", "courier"});
    benchmark::DoNotOptimize(hits);
  }
  state.counters["observations"] = static_cast<double>(n);
}
BENCHMARK(JournalRank)->Unit(benchmark::kMillisecond);

void JournalFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // One iteration covers every day file, to match the single readJournal call in JournalRank.
    for (const auto& path : w.dayFiles) {
      auto bytes = core::readFile(path);
      auto plain = w.sealer->unprotect(std::string_view(*bytes).substr(36));
      auto j = nlohmann::json::parse(*plain);
      benchmark::DoNotOptimize(j);
    }
  }
  state.counters["files"] = static_cast<double>(w.dayFiles.size());
}
BENCHMARK(JournalFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
