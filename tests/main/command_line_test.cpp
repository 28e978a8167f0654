/*
 * Tests the command-line readers. parsePort and parseHost are checked against tables that pair
 * each input string with the Outcome it must give, so one EXPECT_EQ compares a value and an error
 * alike. readCommandLine is checked on whole argument lists: that no arguments give the defaults,
 * that later flags replace earlier ones, and that a bad port value ends the read.
 */
#include "src/main/command_line.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace morvane {
namespace {

struct PortCase {
  std::string value;
  Outcome<uint16_t> expected;
};

TEST(CommandLinePort, ValuesAndErrors) {
  // A sign, leading zeros and single or double underscores between digits are accepted, and a
  // minus only with a zero value. Underscores at either end, spaces and letters are refused.
  // "70000x" yields Overflow but "7x0000" yields InvalidCharacter, so a value already past 65535
  // is refused before the trailing x counts.
  const PortCase cases[] = {
      {"4657", 4657},         {"+4657", 4657},       {"004657", 4657},
      {"4_657", 4657},        {"4__657", 4657},      {"0", 0},
      {"-0", 0},              {"-00", 0},            {"-0_0", 0},
      {"65535", 65535},       {"65536", std::unexpected(Error::Overflow)},
      {"99999", std::unexpected(Error::Overflow)},   {"-1", std::unexpected(Error::Overflow)},
      {"-05", std::unexpected(Error::Overflow)},     {"", std::unexpected(Error::InvalidCharacter)},
      {"+", std::unexpected(Error::InvalidCharacter)}, {"-", std::unexpected(Error::InvalidCharacter)},
      {"_4657", std::unexpected(Error::InvalidCharacter)},
      {"4657_", std::unexpected(Error::InvalidCharacter)},
      {"46a7", std::unexpected(Error::InvalidCharacter)},
      {" 4657", std::unexpected(Error::InvalidCharacter)},
      {"4657 ", std::unexpected(Error::InvalidCharacter)},
      {"0x10", std::unexpected(Error::InvalidCharacter)},
      {"70000x", std::unexpected(Error::Overflow)},
      {"7x0000", std::unexpected(Error::InvalidCharacter)},
  };
  // The streamed input names the failing row, which the loop alone would not show.
  for (const PortCase& c : cases) EXPECT_EQ(parsePort(c.value), c.expected) << "'" << c.value << "'";
}

struct HostCase {
  std::string value;
  Outcome<std::array<uint8_t, 4>> expected;
};

TEST(CommandLineHost, ValuesAndErrors) {
  using Octets = std::array<uint8_t, 4>;
  // A host must be exactly four dot-separated decimal octets. Fewer parts give Incomplete and
  // anything after the fourth gives InvalidEnd. A leading zero gives NonCanonical, and a value
  // above 255 gives Overflow.
  const HostCase cases[] = {
      {"127.0.0.1", Octets{127, 0, 0, 1}},
      {"0.0.0.0", Octets{0, 0, 0, 0}},
      {"10.1.200.255", Octets{10, 1, 200, 255}},
      {"1.2.3", std::unexpected(Error::Incomplete)},
      {"1.2.3.", std::unexpected(Error::Incomplete)},
      {"", std::unexpected(Error::Incomplete)},
      {"1.2.3.4.", std::unexpected(Error::InvalidEnd)},
      {"1.2.3.4.5", std::unexpected(Error::InvalidEnd)},
      {"1..2.3", std::unexpected(Error::InvalidCharacter)},
      {".1.2.3", std::unexpected(Error::InvalidCharacter)},
      {"abcd", std::unexpected(Error::InvalidCharacter)},
      {" 1.2.3.4", std::unexpected(Error::InvalidCharacter)},
      {"1.2.3.4:80", std::unexpected(Error::InvalidCharacter)},
      {"01.2.3.4", std::unexpected(Error::NonCanonical)},
      {"1.2.3.00", std::unexpected(Error::NonCanonical)},
      {"256.0.0.1", std::unexpected(Error::Overflow)},
      {"1.2.3.1000", std::unexpected(Error::Overflow)},
  };
  for (const HostCase& c : cases) EXPECT_EQ(parseHost(c.value), c.expected) << "'" << c.value << "'";
}

// With no arguments the server listens on 127.0.0.1, port 4657.
TEST(CommandLineReading, NoArgumentsGiveTheDefaults) {
  CommandLine line;
  auto read = readCommandLine({}, line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, CommandLine::Action::run);
  EXPECT_EQ(line.port, 4657);
  EXPECT_EQ(line.host, "127.0.0.1");
}

TEST(CommandLineReading, PortErrorStopsAtOnceAndLastValuesWin) {
  // The host "bad" does not fail the read because a later --host follows it. The last --port and
  // --host given are the ones kept.
  char p[] = "--port", v1[] = "80", h[] = "--host", hv[] = "bad", h2[] = "--host",
       hv2[] = "10.0.0.1", p2[] = "--port", v2[] = "81";
  // These are writable char arrays because readCommandLine takes char* arguments, as argv holds
  // them.
  char* args[] = {p, v1, h, hv, h2, hv2, p2, v2};
  CommandLine line;
  auto read = readCommandLine(args, line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, CommandLine::Action::run);
  EXPECT_EQ(line.port, 81);
  EXPECT_EQ(line.host, "10.0.0.1");

  char bad[] = "abc", verbose[] = "--verbose";
  // The port "abc" ends the read with InvalidCharacter, and the --verbose after it does not change
  // that result.
  char* failing[] = {p, bad, verbose};
  CommandLine other;
  EXPECT_EQ(readCommandLine(failing, other), std::unexpected(Error::InvalidCharacter));
}

}  // namespace
}  // namespace morvane
