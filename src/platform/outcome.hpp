// The error and result types the platform seams return: an error that is its
// own text, and a value or the error that prevented it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace morvek::platform {

// An error whose value is its own text.
class errString {
 public:
  explicit errString(std::string text) : text_(std::move(text)) {}
  const std::string& Error() const { return text_; }
  bool operator==(const errString&) const = default;

 private:
  std::string text_;
};

// A value, or the error that prevented it. A value is meaningful only when
// `err` is empty.
template <class T>
struct Outcome {
  T value{};
  std::optional<errString> err;
  bool ok() const { return !err.has_value(); }
};

}  // namespace morvek::platform
