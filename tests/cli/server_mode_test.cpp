/*
 * Runs tables of command-line arguments through the console relay's text and argument functions
 * and compares what comes back, without opening a port. Information requests are checked as an
 * optional text, the port as a number with a default, and the relay's options as the struct that
 * serverArgs returns. That struct sorts bad input in two: a problem leaves the option's default in
 * place, while a fatal line marks a start that must not happen. The last test ties the help text
 * to the parser, so an option added to the help must also be added to its two lists.
 */
#include "server_mode.hpp"
#include "cli_info.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

namespace morvek {
namespace {

// Only these four first arguments ask for information; every other one
// keeps its meaning (a desktop instance, or the relay after "--server").
TEST(InfoArguments, Table) {
  const std::string version = versionText() + "\n";
  EXPECT_EQ(version.rfind("Morvek Remote ", 0), 0u);
  // At least one character must stand between the prefix and the newline, so an empty version
  // fails.
  EXPECT_GT(version.size(), std::string("Morvek Remote \n").size());
  const std::string usage = usageText("morvek");
  for (const char* line : {"morvek --server [PORT]", "morvek --help, -h", "morvek --version, -V",
                           "MORVEK_RELAY"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  struct Case {
    const char* arg;
    // No value means the argument is not a request for information, which is different from a
    // request answered with empty text.
    std::optional<std::string> out;
  };
  // The match is exact: other case, a single dash on a long name, an extra dash or an appended
  // "=1" all yield no value.
  const Case cases[] = {
      {"--help", usage},   {"-h", usage},           {"--version", version}, {"-V", version},
      {"--server", {}},    {"--HELP", {}},          {"-help", {}},          {"help", {}},
      {"-v", {}},          {"--version=1", {}},     {"", {}},               {"---help", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(infoFor(c.arg, "morvek"), c.out) << c.arg;
  EXPECT_EQ(programName("/usr/bin/morvek"), "morvek");
  // The backslash counts as a separator as well as the slash, a space in the path does not cut the
  // name, and the extension stays.
  EXPECT_EQ(programName("C:\\Program Files\\MorvekRemote.exe"), "MorvekRemote.exe");
  EXPECT_EQ(programName("morvek"), "morvek");
  EXPECT_EQ(programName(""), "morvek");
}

// A port is an optional single plus followed by digits, with a value from 1 to 65535; the other
// rows fall back to 8756. Leading zeros do not matter ("009000" is 9000), but blanks, hex and
// trailing letters are refused. The row of twenty nines exceeds even 64 bits and must end at the
// default, not at a wrapped number.
TEST(ServerMode, PortArgument) {
  const struct {
    // nullopt is an absent argument and "" a present but empty one; both give the default port.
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

// A bad value costs one problem and keeps the default, and reading goes on after it: "--memory-mb
// -5 --metrics x" gives two problems. A surplus plain word after the port is dropped without a
// problem.
TEST(ServerMode, OperatorOptions) {
  using Args = std::vector<std::string_view>;
  const struct {
    Args args;
    int port;
    std::optional<int> metrics;
    // 64 is accepted and 8 is refused, which leaves the default of 256.
    std::size_t memoryMB;
    std::size_t problems;
    // These defaults let rows stop early. The limits differ: 0 is valid for the minutes but a
    // problem for the hosts, and 1441 minutes is too many.
    int reserveMinutes = 10, hostsPerAddress = 64;
    // Stays false in the row where "--exempt-loopback" follows "--hosts-per-address": the flag was
    // used up there as a bad number.
    bool exemptLoopback = false;
    std::vector<std::uint32_t> proxyFrom = {};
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
      {{"9000", "--exempt-loopback", "--proxy-protocol", "127.0.0.1"}, 9000, std::nullopt, 256, 0, 10, 64, true,
       {0x7F000001}},
      // Flags take no value; an option with one takes the next argument, a flag too.
      {{"--proxy-protocol", "10.0.0.5", "--metrics", "9100"}, 8756, 9100, 256, 0, 10, 64, false, {0x0A000005}},
      {{"9000", "--hosts-per-address", "--exempt-loopback"}, 9000, std::nullopt, 256, 1},
      {{"9000", "--reserve-minutes", "1441", "--hosts-per-address", "0"}, 9000, std::nullopt, 256, 2},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the joined arguments identify the failing one.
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
    EXPECT_EQ(a.proxyFrom, c.proxyFrom) << shown;
    EXPECT_TRUE(a.fatal.empty()) << shown;
  }
}

// A balancer's address as the relay compares it: address_v4::to_uint.
std::uint32_t ip(const char* dotted) { return boost::asio::ip::make_address_v4(dotted).to_uint(); }

// Compared as a whole line. Its opening words also select that exact comparison in the loop below,
// so keep the two in step when rewording.
const std::string kNeedsFrom =
    "--proxy-protocol perlu alamat penyeimbang beban yang dipercaya, misalnya --proxy-protocol 127.0.0.1 "
    "(beberapa dipisah koma)";

// --proxy-protocol names the balancers to believe; without them, or with an
// address that is not one, the relay must not start (ServerArgs::fatal).
TEST(ServerMode, ProxyProtocolBalancers) {
  using Args = std::vector<std::string_view>;
  const struct {
    Args args;
    std::vector<std::uint32_t> from;
    // What the one fatal line says (the whole line when it starts with
    // "--proxy-protocol perlu"), or empty when there is none.
    std::string says = {};
    // The port and the other options are still read when the result is fatal, so the fatal rows
    // state them too.
    int port = 8756;
    std::optional<int> metrics = {};
    bool exemptLoopback = false;
  } cases[] = {
      {{"--proxy-protocol", "127.0.0.1"}, {0x7F000001}},
      {{"9000", "--proxy-protocol", "10.0.0.5,10.0.0.6"}, {ip("10.0.0.5"), ip("10.0.0.6")}, "", 9000},
      {{"--proxy-protocol", "192.168.1.20 , 255.255.255.255"}, {0xC0A80114, 0xFFFFFFFF}},
      // Repeated, the lists add up, each address once, in the order given.
      {{"--proxy-protocol", "10.0.0.6", "--exempt-loopback", "--proxy-protocol", "10.0.0.5,10.0.0.6,10.0.0.5"},
       {ip("10.0.0.6"), ip("10.0.0.5")}, "", 8756, {}, true},
      {{"9000", "--proxy-protocol", "10.0.0.5", "--metrics", "9100", "--exempt-loopback"},
       {ip("10.0.0.5")}, "", 9000, 9100, true},
      // Missing: last, or another option in its place (which still counts).
      {{"--proxy-protocol"}, {}, kNeedsFrom},
      {{"9000", "--proxy-protocol"}, {}, kNeedsFrom, 9000},
      {{"9000", "--proxy-protocol", "--metrics", "9100"}, {}, kNeedsFrom, 9000, 9100},
      {{"--proxy-protocol", "--exempt-loopback"}, {}, kNeedsFrom, 8756, {}, true},
      {{"--proxy-protocol", "--proxy-protocol", "10.0.0.5"}, {ip("10.0.0.5")}, kNeedsFrom},
      // Not a list of addresses: fatal, and none of that list is believed.
      {{"--proxy-protocol", "lb.example"}, {}, "\"lb.example\" bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5,10.0.0.256"}, {}, "\"10.0.0.256\" bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5", "--proxy-protocol", "10.0.0.6,x"}, {ip("10.0.0.5")}, "\"x\""},
      {{"--proxy-protocol", "10.0.0.5,"}, {}, "kosong"},
      {{"--proxy-protocol", ",10.0.0.5"}, {}, "kosong"},
      {{"--proxy-protocol", "10.0.0.5,,10.0.0.6"}, {}, "kosong"},
      {{"--proxy-protocol", ""}, {}, "kosong"},
      {{"--proxy-protocol", "0.0.0.0"}, {}, "0.0.0.0"},
      {{"--proxy-protocol", "10.0.0"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5.6"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5."}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10..0.5"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "010.0.0.5"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.0005"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5:443"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "+10.0.0.5"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "-10.0.0.5"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "::1"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "167772165"}, {}, "bukan alamat IPv4"},
      {{"--proxy-protocol", "10.0.0.5;10.0.0.6"}, {}, "bukan alamat IPv4"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += "[" + std::string(a) + "] ";
    const ServerArgs a = serverArgs(c.args);
    EXPECT_EQ(a.proxyFrom, c.from) << shown;
    EXPECT_EQ(a.port, c.port) << shown;
    EXPECT_EQ(a.metricsPort, c.metrics) << shown;
    EXPECT_EQ(a.exemptLoopback, c.exemptLoopback) << shown;
    // The streamed operands are evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(a.problems.empty()) << shown << a.problems.front();
    if (c.says.empty()) {
      EXPECT_TRUE(a.fatal.empty()) << shown << a.fatal.front();
      // Rows without a fatal line must stop here, because the checks below read fatal[0].
      continue;
    }
    // ASSERT leaves the test on a mismatch, which keeps fatal[0] from being read when there is no
    // element.
    ASSERT_EQ(a.fatal.size(), 1u) << shown;
    if (c.says.starts_with("--proxy-protocol perlu")) {
      EXPECT_EQ(a.fatal[0], c.says) << shown;
    } else {
      // Says what is wrong, and how to write it.
      EXPECT_EQ(a.fatal[0].rfind("--proxy-protocol ", 0), 0u) << a.fatal[0];
      EXPECT_NE(a.fatal[0].find(c.says), std::string::npos) << a.fatal[0];
      EXPECT_NE(a.fatal[0].find("misalnya --proxy-protocol 127.0.0.1 (beberapa dipisah koma)"), std::string::npos)
          << a.fatal[0];
    }
  }
  // Each mistake has its line; the other options' problems stay problems.
  const Args twice{"--proxy-protocol", "x", "--metrics", "0", "--proxy-protocol"};
  // "x" gives the first fatal line, "--metrics 0" the one problem, and the last option without a
  // value the second fatal line: reading does not stop at the first fatal mistake.
  const ServerArgs a = serverArgs(twice);
  EXPECT_EQ(a.fatal.size(), 2u);
  EXPECT_EQ(a.problems.size(), 1u);
}

// The help lists each of the relay's options with its meaning, within 80
// columns, and each option it lists is one serverArgs reads.
TEST(InfoArguments, UsageListsEveryRelayOption) {
  const std::string usage = usageText("morvek");
  std::istringstream lines(usage);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    // Other lines are checked for width only.
    if (!line.starts_with("  --")) continue;
    // "  --option ARG", spaces, then its meaning.
    const std::size_t meaning = line.find_first_not_of(' ', line.find("  ", 2));
    // Without a gap of two spaces after the option, the inner find yields npos and the outer
    // search does too, so a missing meaning is caught here.
    EXPECT_NE(meaning, std::string::npos) << line;
    // min turns npos into the line's length, giving 0 and a failure. Subtracting npos itself would
    // wrap to the length plus one, and a line of 30 would pass with 31.
    EXPECT_GE(line.size() - std::min(meaning, line.size()), 20u) << line;
    // The gap's position counts the two leading blanks, hence the minus 2: for "--metrics PORT" it
    // is 16, and 14 characters are taken.
    listed.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  // The order matters twice: it must match the help's order and that of the rows in read below.
  const std::vector<std::string> want{"--metrics PORT",        "--memory-mb N",     "--reserve-minutes N",
                                      "--hosts-per-address N", "--exempt-loopback", "--proxy-protocol FROM"};
  EXPECT_EQ(listed, want);

  using Args = std::vector<std::string_view>;
  // The baseline of defaults. Each row below needs a value that differs from it, such as 64
  // against 256 MB, or an option that was read would look ignored.
  const ServerArgs none = serverArgs(Args{});
  const struct {
    Args args;
    bool (*took)(const ServerArgs&, const ServerArgs&);
  } read[] = {
      {{"--metrics", "9100"}, [](const ServerArgs& a, const ServerArgs& n) { return a.metricsPort != n.metricsPort; }},
      {{"--memory-mb", "64"}, [](const ServerArgs& a, const ServerArgs& n) { return a.memoryMB != n.memoryMB; }},
      {{"--reserve-minutes", "3"},
       [](const ServerArgs& a, const ServerArgs& n) { return a.reserveMinutes != n.reserveMinutes; }},
      {{"--hosts-per-address", "5"},
       [](const ServerArgs& a, const ServerArgs& n) { return a.hostsPerAddress != n.hostsPerAddress; }},
      {{"--exempt-loopback"}, [](const ServerArgs& a, const ServerArgs& n) { return a.exemptLoopback != n.exemptLoopback; }},
      {{"--proxy-protocol", "127.0.0.1"}, [](const ServerArgs& a, const ServerArgs& n) { return a.proxyFrom != n.proxyFrom; }},
  };
  // The loop indexes both lists together, so unequal lengths must end the test first.
  ASSERT_EQ(std::size(read), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Cuts off the value's placeholder; for "--exempt-loopback" there is no space, find gives npos
    // and substr keeps the whole name.
    EXPECT_EQ(want[i].substr(0, want[i].find(' ')), read[i].args[0]);
    const ServerArgs a = serverArgs(read[i].args);
    EXPECT_TRUE(read[i].took(a, none)) << want[i];
    EXPECT_TRUE(a.problems.empty() && a.fatal.empty()) << want[i];
  }
}

}  // namespace
}  // namespace morvek
