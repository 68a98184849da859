// A console reporter that also keeps each benchmark's time per iteration, so that a
// benchmark's main can print ratios after the runs. Of repeated runs the median stands
// for the benchmark; without repetitions, its (first) run. Benchmarks are named by their
// function name, template arguments included ("BM_resample_ours<48000>").
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace orvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real_s = 0, cpu_s = 0;  // seconds per iteration
  };

  // Colours only on a terminal: a reporter of our own is not told of --benchmark_color.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = r.run_name.function_name;
      if (!median && times_.contains(name)) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      times_[name] = {r.GetAdjustedRealTime() / unit, r.GetAdjustedCPUTime() / unit};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The times of `name`, or null when it did not run (filtered out, or it failed).
  const Times* find(std::string_view name) const {
    auto it = times_.find(name);
    return it == times_.end() ? nullptr : &it->second;
  }
  // Seconds per iteration, 0 when the benchmark did not run.
  double real_s(std::string_view name) const { return find(name) ? find(name)->real_s : 0.0; }
  double cpu_s(std::string_view name) const { return find(name) ? find(name)->cpu_s : 0.0; }

 private:
  std::map<std::string, Times, std::less<>> times_;
};

}  // namespace orvane::bench
