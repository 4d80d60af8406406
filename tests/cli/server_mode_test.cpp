#include "server_mode.hpp"
#include "cli_info.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvek {
namespace {

// Only these four first arguments ask for information; every other one
// keeps its meaning (a desktop instance, or the relay after "--server").
TEST(InfoArguments, Table) {
  const std::string version = versionText() + "\n";
  EXPECT_EQ(version.rfind("Morvek Remote ", 0), 0u);
  EXPECT_GT(version.size(), std::string("Morvek Remote \n").size());
  const std::string usage = usageText("morvek");
  for (const char* line : {"morvek --server [PORT]", "morvek --help, -h", "morvek --version, -V",
                           "MORVEK_RELAY"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  struct Case {
    const char* arg;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"--help", usage},   {"-h", usage},           {"--version", version}, {"-V", version},
      {"--server", {}},    {"--HELP", {}},          {"-help", {}},          {"help", {}},
      {"-v", {}},          {"--version=1", {}},     {"", {}},               {"---help", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(infoFor(c.arg, "morvek"), c.out) << c.arg;
  EXPECT_EQ(programName("/usr/bin/morvek"), "morvek");
  EXPECT_EQ(programName("C:\\Program Files\\MorvekRemote.exe"), "MorvekRemote.exe");
  EXPECT_EQ(programName("morvek"), "morvek");
  EXPECT_EQ(programName(""), "morvek");
}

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

TEST(ServerMode, OperatorOptions) {
  using Args = std::vector<std::string_view>;
  const struct {
    Args args;
    int port;
    std::optional<int> metrics;
    std::size_t memoryMB;
    std::size_t problems;
    int reserveMinutes = 10, hostsPerAddress = 64;
    bool exemptLoopback = false, proxyProtocol = false;
  } cases[] = {
      {{}, 8756, std::nullopt, 256, 0},
      {{"9000"}, 9000, std::nullopt, 256, 0},
      {{"9000", "--metrics", "9100"}, 9000, 9100, 256, 0},
      // The options may stand in the port's place: the port is then the default.
      {{"--metrics", "9100"}, 8756, 9100, 256, 0},
      {{"--memory-mb", "64", "--metrics", "+9100"}, 8756, 9100, 64, 0},
      {{"9000", "ignored", "--memory-mb", "1024"}, 9000, std::nullopt, 1024, 0},
      {{"9000", "--metrics"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--metrics", "0"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--metrics", "65536"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--memory-mb", "8"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--memory-mb", "-5", "--metrics", "x"}, 9000, std::nullopt, 256, 2},
      {{"--reserve-minutes", "0", "--hosts-per-address", "500"}, 8756, std::nullopt, 256, 0, 0, 500},
      {{"9000", "--exempt-loopback", "--proxy-protocol"}, 9000, std::nullopt, 256, 0, 10, 64, true, true},
      // Flags take no value; an option with one takes the next argument, a flag too.
      {{"--proxy-protocol", "--metrics", "9100"}, 8756, 9100, 256, 0, 10, 64, false, true},
      {{"9000", "--hosts-per-address", "--exempt-loopback"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--reserve-minutes", "1441", "--hosts-per-address", "0"}, 9000, std::nullopt, 256, 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    const ServerArgs a = serverArgs(c.args);
    EXPECT_EQ(a.port, c.port) << shown;
    EXPECT_EQ(a.metricsPort, c.metrics) << shown;
    EXPECT_EQ(a.memoryMB, c.memoryMB) << shown;
    EXPECT_EQ(a.problems.size(), c.problems) << shown;
    EXPECT_EQ(a.reserveMinutes, c.reserveMinutes) << shown;
    EXPECT_EQ(a.hostsPerAddress, c.hostsPerAddress) << shown;
    EXPECT_EQ(a.exemptLoopback, c.exemptLoopback) << shown;
    EXPECT_EQ(a.proxyProtocol, c.proxyProtocol) << shown;
  }
}

}  // namespace
}  // namespace morvek
