// A stand-in for the host's screen and input: hands out a fixed JPEG (or a
// capture failure), optionally taking a set time per capture, and records
// every input record it is given. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/screen.hpp"

namespace morvek::test {

class FakeScreen final : public app::screenIO {
 public:
  // By default a bare JPEG start and end marker: the relay and the viewer
  // pass frames on as opaque bytes.
  explicit FakeScreen(std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9})
      : jpeg_(std::move(jpeg)) {}

  platform::Outcome<std::vector<std::uint8_t>> grabJPEG() override {
    const auto delay = std::chrono::milliseconds(delayMs.load());
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    captures.fetch_add(1);
    if (fail.load()) return {{}, platform::errString(std::string(platform::kCaptureFailed))};
    std::lock_guard g(m_);
    return {jpeg_, std::nullopt};
  }

  void applyInput(const proto::wire& event) override {
    {
      std::lock_guard g(m_);
      inputs_.push_back(event);
    }
    cv_.notify_all();
  }

  void releaseInput() override { releases.fetch_add(1); }

  void setJPEG(std::vector<std::uint8_t> jpeg) {
    std::lock_guard g(m_);
    jpeg_ = std::move(jpeg);
  }
  std::vector<proto::wire> inputs() {
    std::lock_guard g(m_);
    return inputs_;
  }
  // Waits until at least `n` input records have arrived; false on time-out.
  bool waitInputs(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return inputs_.size() >= n; });
  }

  std::atomic<int> delayMs{0};     // time each capture takes
  std::atomic<bool> fail{false};   // captures fail while set
  std::atomic<int> captures{0};    // captures made so far
  std::atomic<int> releases{0};    // calls of releaseInput

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> jpeg_;
  std::vector<proto::wire> inputs_;
};

}  // namespace morvek::test
