#include "server_mode.hpp"

#include <gtest/gtest.h>

namespace morvek {
namespace {

TEST(ServerMode, PortArgument) {
  const struct {
    std::optional<std::string_view> arg;
    int port;
  } cases[] = {
      {std::nullopt, 8756}, {"", 8756},      {"9000", 9000},   {"+9000", 9000},  {"1", 1},
      {"65535", 65535},     {"0", 8756},     {"65536", 8756},  {"-1", 8756},     {"-0", 8756},
      {"abc", 8756},        {"90a", 8756},   {" 9000", 8756},  {"9000 ", 8756},  {"+", 8756},
      {"++9000", 8756},     {"+-9000", 8756}, {"0x50", 8756},  {"99999999999999999999", 8756},
      {"009000", 9000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverPortArg(c.arg), c.port) << (c.arg ? std::string(*c.arg) : "<none>");
  }
}

}  // namespace
}  // namespace morvek
