#include "app/text.hpp"

#include "proto/rules.hpp"

namespace morvek::app {

std::string_view trimSpace(std::string_view s) {
  namespace utf8 = proto::utf8;
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!utf8::isSpace(utf8::decode(s, i, len))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

}  // namespace morvek::app
