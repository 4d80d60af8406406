#include "app/screen.hpp"

#include "platform/input.hpp"

namespace morvek::app {

namespace {

class systemScreenIO final : public screenIO {
 public:
  platform::Outcome<std::vector<std::uint8_t>> grabJPEG() override { return platform::grabJPEG(); }
  platform::Outcome<std::vector<std::uint8_t>> grabChangedJPEG(bool force) override {
    return platform::grabChangedJPEG(force);
  }
  std::unique_ptr<platform::ScreenWatch> watchChanges(std::function<void()> onChange) override {
    return platform::watchScreen(std::move(onChange));
  }
  void applyInput(const proto::wire& event) override { platform::applyInput(event); }
  void releaseInput() override { platform::releaseAllInput(); }
};

}  // namespace

std::shared_ptr<screenIO> systemScreen() { return std::make_shared<systemScreenIO>(); }

}  // namespace morvek::app
