// Load of the relay: one publisher pushing RTP over TCP-interleaved RTSP to N readers through the
// real zederez-relay binary on loopback. Reports throughput in and out, the latency the relay
// adds (send to receipt, both on this machine's monotonic clock), the relay's CPU use and, where
// perf can trace system calls here, the relay's write calls per packet delivered.
//
//   build/bin/bench-relay                       # every case
//   build/bin/bench-relay --benchmark_filter=Paced
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/context.h"
#include "core/process.h"
#include "core/random.h"
#include "rtsp_test_client.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using zederez::relay::testing::RtspClient;
using SteadyClock = std::chrono::steady_clock;

// Whole RTP packet: 12 header bytes, an 8-byte send stamp and zero filling. At 1200 bytes a packet
// is 9600 bits, so 20 Mbit/s means about 2083 packets a second; the TCP framing is not counted in
// the rate.
constexpr size_t kPacketBytes = 1200;

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Skipping that and the space makes the first token field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks per second, 250 +
    // 50 ticks give 3.0 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs one relay process on free loopback ports with a config and password of its own. The
// constructor returns only once the RTSP port accepts a connection, so callers can connect at
// once; otherwise it throws.
struct Relay {
  Relay()
      : rtspPort(zederez::test::freePort()),
        apiPort(zederez::test::freePort()),
        pass(zederez::core::randomHex(16)) {
    char tmpl[] = "/tmp/bench-relay-XXXXXX";
    dir = mkdtemp(tmpl);
    config = dir + "/relay.yml";
    std::ofstream(config) << "logLevel: warn\nwriteQueueSize: 2048\nrtspAddress: 127.0.0.1:"
                          << rtspPort
                          << "\nrtspTransports: [tcp]\napi: yes\napiAddress: 127.0.0.1:" << apiPort
                          << "\npaths:\n  load:\n    source: publisher\n"
                          << "authMethod: internal\nauthInternalUsers:\n  - user: bench\n    pass: "
                          << pass
                          << "\n    ips: [127.0.0.1]\n    permissions:\n      - action: read\n"
                          << "      - action: publish\n";
    auto p = zederez::core::Process::start(
        zederez::core::Context::background(),
        {.argv = {ZEDEREZ_RELAY_BIN, config}, .stderrMode = zederez::core::Stdio::Inherit});
    if (!p.ok()) throw std::runtime_error("relay did not start");
    proc.emplace(std::move(*p));
    for (int i = 0; i < 100; ++i) {
      RtspClient probe;
      if (probe.connect(rtspPort)) return;
      (void)zederez::core::pause(zederez::core::Context::background(), 20ms);
    }
    throw std::runtime_error("relay did not listen");
  }
  // Waits for the exit before removing the files. rmdir works only on an empty directory, so
  // WriteCalls::stop must have removed its output file by then.
  ~Relay() {
    proc->kill(SIGTERM);
    proc->wait();
    std::remove(config.c_str());
    ::rmdir(dir.c_str());
  }
  int rtspPort, apiPort;
  std::string pass, dir, config;
  std::optional<zederez::core::Process> proc;
};

// Counts the write system calls of a process while it runs (perf stat attached to it), when perf
// may trace system calls on this machine.
class WriteCalls {
 public:
  WriteCalls(pid_t pid, const std::string& dir) : out_(dir + "/perf-stat.txt") {
    if (!zederez::core::lookPath("perf")) return;
    auto p = zederez::core::Process::start(
        zederez::core::Context::background(),
        {.argv = {"perf", "stat", "-x,", "-o", out_, "-e",
                  "syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendto,"
                  "syscalls:sys_enter_writev,syscalls:sys_enter_write",
                  "-p", std::to_string(pid)}});
    if (!p.ok()) return;
    perf_.emplace(std::move(*p));
    std::this_thread::sleep_for(500ms);  // attached before the measurement starts
  }
  // The calls counted so far; none when perf did not run or could not trace.
  std::optional<double> stop() {
    if (!perf_) return std::nullopt;
    // SIGINT makes perf stat write its counts and exit; waiting for the exit ensures the file is
    // complete before it is read.
    perf_->kill(SIGINT);
    perf_->wait();
    std::ifstream in(out_);
    double total = 0;
    int events = 0;
    for (std::string line; std::getline(in, line);) {
      char* end = nullptr;
      // A counted event is a line that starts like "1200,", which adds 1200. Comment lines and
      // events perf could not count do not begin with a number and a comma, so they are passed
      // over.
      const double v = std::strtod(line.c_str(), &end);
      if (end != line.c_str() && *end == ',') {
        total += v;
        ++events;
      }
    }
    std::remove(out_.c_str());
    // No parsed event means nothing was measured, which differs from a measured total of 0.
    if (events == 0) return std::nullopt;
    return total;
  }

 private:
  std::string out_;
  std::optional<zederez::core::Process> perf_;
};

// Relay CPU (percent of one core) and write calls per delivered packet of each fan-out case,
// for the per-reader summary printed at the end.
struct FanoutResult {
  double cpuPct = 0;
  // Stays -1 when the calls were not counted or no packet arrived; printPerReader leaves such
  // cases out of the WRITES lines.
  double callsPerPacket = -1;
};
// The key order matters: cases of one fps and rate lie side by side with rising reader counts,
// which is what printPerReader walks. A repeated case replaces its earlier result.
std::map<std::tuple<int, int, int>, FanoutResult> gResults;  // (fps, Mbit/s, readers)

// Filled by one reader thread without a lock; runFanout reads it only after joining that thread.
struct ReaderStats {
  std::vector<int64_t> latencyNs;
  uint64_t bytes = 0;
  uint64_t packets = 0;
};

// `readers` readers of one publisher paced at `mbps`: in 1 ms bursts of single sends, or with
// `fps` above 0 as a camera sends, each frame's packets written at once.
void runFanout(benchmark::State& state, int readers, double mbps, int fps = 0) {
  Relay relay;
  RtspClient pub;
  pub.connect(relay.rtspPort);
  pub.setBasic("bench", relay.pass);
  if (!zederez::relay::testing::startPublishing(pub, relay.rtspPort, "load")) {
    state.SkipWithError("publish refused");
    return;
  }
  std::vector<std::unique_ptr<RtspClient>> clients;
  for (int i = 0; i < readers; ++i) {
    auto c = std::make_unique<RtspClient>();
    c->connect(relay.rtspPort);
    c->setBasic("bench", relay.pass);
    if (zederez::relay::testing::startReading(*c, relay.rtspPort, "load") != 200) {
      state.SkipWithError("read refused");
      return;
    }
    clients.push_back(std::move(c));
  }
  std::vector<ReaderStats> stats(readers);
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      ReaderStats& s = stats[i];
      // Room for 1,048,576 samples keeps reallocation out of the measurement: 400 Mbit/s for 3
      // seconds is about 125,000 packets per reader.
      s.latencyNs.reserve(1 << 20);
      while (!stop) {
        // The 100 ms limit lets the thread notice stop when no packet comes.
        auto f = clients[i]->readFrame(100ms);
        if (!f) continue;
        if (!measuring || f->data->size() < 20) continue;
        int64_t sent;
        std::memcpy(&sent, f->data->data() + 12, sizeof sent);
        if (sent == 0) continue;  // warm-up packets
        int64_t now = SteadyClock::now().time_since_epoch().count();
        s.latencyNs.push_back(now - sent);
        s.bytes += f->data->size();
        ++s.packets;
      }
    });
  }
  std::string packet(kPacketBytes, '\0');
  // 0x80 is RTP version 2 without padding, extension or contributing sources, and 96 is the first
  // dynamic payload type. Timestamp and SSRC stay zero.
  packet[0] = static_cast<char>(0x80);
  packet[1] = 96;
  // Writes the sequence number in network byte order and the stamp in the machine's own, as the
  // same process reads it back. An unstamped packet carries 0, which the readers discard.
  auto send = [&](uint16_t seq, bool stamped) {
    packet[2] = static_cast<char>(seq >> 8);
    packet[3] = static_cast<char>(seq & 0xff);
    int64_t t = stamped ? SteadyClock::now().time_since_epoch().count() : 0;
    std::memcpy(packet.data() + 12, &t, sizeof t);
    return pub.sendFrame(0, packet);
  };
  uint16_t seq = 0;
  // Warm-up packets get the stream flowing and have 200 ms to drain. Any that arrive after
  // measuring is set are still dropped for their zero stamp.
  for (int i = 0; i < 200; ++i) send(seq++, false);
  std::this_thread::sleep_for(200ms);
  measuring = true;

  const auto duration = 3s;
  // Comes before the CPU and clock readings because its constructor waits 500 ms once perf is
  // running.
  WriteCalls calls(relay.proc->pid(), relay.dir);
  double cpu0 = cpuSeconds(relay.proc->pid());
  auto start = SteadyClock::now();
  uint64_t sent = 0;
  // Needs the single iteration it is registered with: start is taken once outside the loop, so a
  // second pass would find the 3 seconds already over and send nothing.
  for (auto _ : state) {
    if (fps > 0) {
      const std::chrono::nanoseconds tick(1'000'000'000 / fps);
      // Packets due per frame. At 8 Mbit/s and 30 fps this is about 27.78: the first frame sends
      // 27 and carries 0.78, the second sends 28 and carries 0.56, so the average rate holds.
      const double perFrame = mbps * 1e6 / (8.0 * kPacketBytes) / fps;
      double owed = 0;
      std::string frame;
      // next advances from the start time, not from the end of the last send, so after a late
      // frame the sleeps shorten or vanish until the schedule is met again.
      for (auto next = start; SteadyClock::now() - start < duration; next += tick) {
        std::this_thread::sleep_until(next);
        frame.clear();
        // The frame's packets share one stamp, so the latency of the later ones includes their
        // wait behind the earlier ones.
        const int64_t t = SteadyClock::now().time_since_epoch().count();
        for (owed += perFrame; owed >= 1; owed -= 1) {
          packet[2] = static_cast<char>(seq >> 8);
          packet[3] = static_cast<char>(seq & 0xff);
          std::memcpy(packet.data() + 12, &t, sizeof t);
          ++seq;
          auto h = zederez::relay::frameHeader(0, packet.size());
          frame.append(h.begin(), h.end());
          frame += packet;
          ++sent;
        }
        pub.sendAll(frame);
      }
    } else {
      double perSecond = mbps * 1e6 / (8.0 * kPacketBytes);
      auto tick = 1ms;
      // At 20 Mbit/s this is about 2.083 packets per 1 ms tick: mostly 2 are sent, and a third
      // about every twelfth tick, when the carried fractions add up to one.
      double perTick = perSecond / 1000.0, owed = 0;
      for (auto next = start; SteadyClock::now() - start < duration; next += tick) {
        std::this_thread::sleep_until(next);
        for (owed += perTick; owed >= 1; owed -= 1) {
          send(seq++, true);
          ++sent;
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  auto sendEnd = SteadyClock::now();
  std::this_thread::sleep_for(300ms);  // let the last packets arrive
  // Read after the drain, so the work on the last packets is included, whereas seconds ends at
  // sendEnd.
  double cpu = cpuSeconds(relay.proc->pid()) - cpu0;
  const std::optional<double> writeCalls = calls.stop();
  stop = true;
  for (auto& t : threads) t.join();

  double seconds = std::chrono::duration<double>(sendEnd - start).count();
  std::vector<int64_t> all;
  uint64_t bytesOut = 0, packetsOut = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latencyNs.begin(), s.latencyNs.end());
    bytesOut += s.bytes;
    packetsOut += s.packets;
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at the rounded-down rank and turns nanoseconds into microseconds: with 1000
  // samples q = 0.99 picks index 989. No samples give 0.
  auto pct = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))] / 1000.0;
  };
  double inMbps = sent * kPacketBytes * 8 / seconds / 1e6;
  double outMbps = bytesOut * 8 / seconds / 1e6;
  state.counters["in_Mbps"] = inMbps;
  state.counters["out_Mbps"] = outMbps;
  state.counters["lat_p50_us"] = pct(0.5);
  state.counters["lat_p99_us"] = pct(0.99);
  state.counters["lat_max_us"] = pct(1.0);
  // Every reader should get every packet: 100 sent to 4 readers with 390 received gives 10 lost.
  // Packets still on their way when the readers stop count as lost too.
  state.counters["lost_pkts"] = static_cast<double>(sent * readers) - packetsOut;
  state.counters["relay_cpu_pct"] = 100.0 * cpu / seconds;
  // CPU of one core (percent) per Mbit/s relayed out to readers.
  state.counters["cpu_pct_per_out_Mbps"] = outMbps > 0 ? 100.0 * cpu / seconds / outMbps : 0;
  FanoutResult r;
  r.cpuPct = 100.0 * cpu / seconds;
  if (writeCalls && packetsOut > 0) {
    r.callsPerPacket = *writeCalls / static_cast<double>(packetsOut);
    state.counters["writes_per_pkt"] = r.callsPerPacket;
  }
  gResults[{fps, static_cast<int>(mbps), readers}] = r;
}

// The cost of each further reader between the reader counts measured at one rate.
void printPerReader() {
  auto label = [](int fps, int mbps) {
    return std::to_string(mbps) + " Mbit/s" +
           (fps > 0 ? " in " + std::to_string(fps) + " fps bursts" : "");
  };
  // Compares neighbouring entries of one fps and rate. If 4 readers cost 10 % and 16 cost 16 %,
  // each further reader costs (16 - 10) / (16 - 4) = 0.5 %. Keys are unique, so to - from is above
  // 0.
  for (auto it = gResults.begin(); it != gResults.end(); ++it) {
    auto next = std::next(it);
    const auto [fps, mbps, from] = it->first;
    if (next == gResults.end() || std::get<0>(next->first) != fps ||
        std::get<1>(next->first) != mbps)
      continue;
    const int to = std::get<2>(next->first);
    const double perReader = (next->second.cpuPct - it->second.cpuPct) / (to - from);
    std::printf("PER-READER %s, %d -> %d readers: %+.3f %% CPU per reader\n",
                label(fps, mbps).c_str(), from, to, perReader);
  }
  for (const auto& [key, r] : gResults) {
    if (r.callsPerPacket >= 0) {
      std::printf("WRITES %s, %d readers: %.3f write calls per packet delivered\n",
                  label(std::get<0>(key), std::get<1>(key)).c_str(), std::get<2>(key),
                  r.callsPerPacket);
    }
  }
}

// The same paced packets straight from a sender socket to one reader over loopback, without the
// relay: the latency that the relay does not add. Arg: rate in Mbit/s.
void BM_LoopbackBaseline(benchmark::State& state) {
  double mbps = static_cast<double>(state.range(0));
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  RtspClient reader;
  reader.connect(ntohs(a.sin_port));
  // The kernel completes the handshake into the listen backlog, so one thread can connect first
  // and accept afterwards.
  int sfd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  int one = 1;
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<int64_t> lat;
  lat.reserve(1 << 20);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) {
      auto f = reader.readFrame(100ms);
      if (!f || f->data->size() < 20) continue;
      int64_t sent;
      std::memcpy(&sent, f->data->data() + 12, sizeof sent);
      lat.push_back(SteadyClock::now().time_since_epoch().count() - sent);
    }
  });
  // Interleaved RTSP framing: '$', channel 0, then the length in network byte order; 1200 is
  // 0x04B0, so bytes 2 and 3 are 04 and B0.
  std::string frame(4 + kPacketBytes, '\0');
  frame[0] = '$';
  frame[2] = static_cast<char>(kPacketBytes >> 8);
  frame[3] = static_cast<char>(kPacketBytes & 0xff);
  auto start = SteadyClock::now();
  for (auto _ : state) {
    double perTick = mbps * 1e6 / (8.0 * kPacketBytes) / 1000.0, owed = 0;
    for (auto next = start; SteadyClock::now() - start < 3s; next += 1ms) {
      std::this_thread::sleep_until(next);
      for (owed += perTick; owed >= 1; owed -= 1) {
        int64_t now = SteadyClock::now().time_since_epoch().count();
        std::memcpy(frame.data() + 4 + 12, &now, sizeof now);
        if (::send(sfd, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0) break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
  std::this_thread::sleep_for(200ms);
  stop = true;
  t.join();
  ::close(sfd);
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat.empty() ? 0.0 : lat[static_cast<size_t>(q * (lat.size() - 1))] / 1000.0;
  };
  state.counters["lat_p50_us"] = pct(0.5);
  state.counters["lat_p99_us"] = pct(0.99);
}

BENCHMARK(BM_LoopbackBaseline)
    ->ArgName("Mbps")
    ->Arg(20)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Args: readers, publisher rate in Mbit/s.
void BM_RelayFanout(benchmark::State& state) {
  runFanout(state, static_cast<int>(state.range(0)), static_cast<double>(state.range(1)));
}

BENCHMARK(BM_RelayFanout)
    ->ArgNames({"readers", "Mbps"})
    ->ArgsProduct({{1, 4, 16}, {20, 100, 400}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 1080p30 camera stream (8 Mbit/s, each frame's packets at once) to many readers.
void BM_RelayCamera(benchmark::State& state) {
  runFanout(state, static_cast<int>(state.range(0)), 8, 30);
}

BENCHMARK(BM_RelayCamera)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Needs gResults complete, so it follows the run; cases left out by a filter simply have no
  // line.
  printPerReader();
  return 0;
}
