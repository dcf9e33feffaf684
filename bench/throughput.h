// The bytes a benchmark moved, as the rate Google Benchmark reports as bytes_per_second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace benchsupport {

// State::SetBytesProcessed counts in multiples of 1024 but prints them with the decimal letters
// ("2.5G/s" for 2.5 GiB/s); counted in multiples of 1000, the printed figure is in the unit its
// letter names. The value itself, as the JSON output gives it, is bytes per second either way.
inline void setBytesProcessed(benchmark::State& state, int64_t bytes) {
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

}  // namespace benchsupport
