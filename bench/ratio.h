// Ratios between benchmarks of one run, printed after the usual console table: each benchmark's
// time per iteration is kept (the median when run with --benchmark_repetitions), then every
// ratio whose two sides ran is printed with its goal.
//
//   int main(int argc, char** argv) {
//     return zederez::bench::runWithRatios(argc, argv, {{"context frame 640x360",
//         "BM_ContextFrame/640/360", "BM_PlainDecodeEncode/640/360", 0.9}});
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zederez::bench {

struct Ratio {
  std::string what;
  std::string ours;     // benchmark name with its arguments, as the table prints it
  std::string against;  // the peer or floor
  double goal = 0;      // the largest acceptable ratio; 0 when there is none
  bool cpu = false;     // compare CPU time instead of wall time
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      auto& slot = times_[r.run_name.str()];
      if (slot.median && !median) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      slot = {r.GetAdjustedRealTime() / unit, r.GetAdjustedCPUTime() / unit, median};
    }
  }

  // Seconds per iteration of `name` (wall or CPU), if it ran.
  std::optional<double> seconds(const std::string& name, bool cpu) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return cpu ? it->second.cpu : it->second.real;
  }

  // Prints one line per ratio whose sides both ran; returns how many missed their goal.
  int print(const std::vector<Ratio>& ratios) const {
    int missed = 0;
    for (const Ratio& q : ratios) {
      auto a = seconds(q.ours, q.cpu), b = seconds(q.against, q.cpu);
      if (!a || !b || *b <= 0) continue;
      const double ratio = *a / *b;
      const bool ok = q.goal <= 0 || ratio <= q.goal;
      if (!ok) missed++;
      if (q.goal > 0) {
        std::printf("RATIO %-40s %.3f (goal <= %.2f, %s)  [%s / %s]\n", q.what.c_str(), ratio,
                    q.goal, ok ? "met" : "MISSED", q.ours.c_str(), q.against.c_str());
      } else {
        std::printf("RATIO %-40s %.3f  [%s / %s]\n", q.what.c_str(), ratio, q.ours.c_str(),
                    q.against.c_str());
      }
    }
    std::fflush(stdout);
    return missed;
  }

 private:
  struct Times {
    double real = 0, cpu = 0;
    bool median = false;
  };
  std::map<std::string, Times> times_;
};

// The usual benchmark main with the ratios printed at the end. A missed goal does not change the
// exit status: a benchmark reports, it does not judge.
inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print(ratios);
  return 0;
}

}  // namespace zederez::bench
