// A plain recorder of one source: libpulse's simple API, mono float samples at the rate
// asked for (the server converts), read on its own thread and kept as they come, with
// nothing placed, filled or cut. It is the floor a recording through the same server can
// be held against: what the server itself delivers to an ordinary client.
#pragma once

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

class PlainRecorder {
 public:
  // Records `source` of `server` ("unix:<socket>") from now until the recorder ends.
  static std::unique_ptr<PlainRecorder> start(const std::string& server, const std::string& source, unsigned rate,
                                              std::string* error) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    // Deliveries of 10 ms, so that a mark taken between two reads is at most that late.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(rate / 100 * sizeof(float));
    int err = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "floor", PA_STREAM_RECORD, source.c_str(),
                                 "floor", &spec, nullptr, &attr, &err);
    if (!s) {
      if (error) *error = "plain recorder of " + source + ": " + pa_strerror(err);
      return nullptr;
    }
    return std::unique_ptr<PlainRecorder>(new PlainRecorder(s, rate));
  }

  ~PlainRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(s_);
  }
  PlainRecorder(const PlainRecorder&) = delete;
  PlainRecorder& operator=(const PlainRecorder&) = delete;

  // How many samples have been read so far; two marks bound the stretch that is measured.
  std::size_t mark() const { return count_.load(); }
  // The samples read between two marks.
  std::vector<float> between(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mutex_);
    to = std::min(to, samples_.size());
    from = std::min(from, to);
    return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  // The first read that failed, if one did (the recording ends there).
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  PlainRecorder(pa_simple* s, unsigned rate) : s_(s), thread_([this, rate] { run(rate / 100); }) {}

  void run(std::size_t chunk_samples) {
    std::vector<float> chunk(chunk_samples);
    while (!stop_.load()) {
      int err = 0;
      if (pa_simple_read(s_, chunk.data(), chunk.size() * sizeof(float), &err) < 0) {
        std::lock_guard lock(mutex_);
        error_ = std::string("read: ") + pa_strerror(err);
        return;
      }
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
      count_.store(samples_.size());
    }
  }

  pa_simple* s_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::string error_;
  std::thread thread_;
};

}  // namespace orvane::test
