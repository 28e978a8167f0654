/*
 * Parses the two option values by hand and walks the argument list, filling a CommandLine whose
 * defaults stand for any option not given.
 */
#include "src/main/command_line.h"

#include "base/log.h"

namespace morvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Outcome<uint16_t> parsePort(Bytes value) {
  if (value.empty()) return raise(Error::InvalidCharacter);
  bool negative = false;
  if (value.front() == '+' || value.front() == '-') {
    negative = value.front() == '-';
    value.remove_prefix(1);
    if (value.empty()) return raise(Error::InvalidCharacter);
  }
  // Checked after the sign, so "_80" and "+80_" fail, while inner underscores are skipped: "8__0"
  // gives 80.
  if (value.front() == '_' || value.back() == '_') return raise(Error::InvalidCharacter);
  uint32_t port = 0;
  for (char c : value) {
    if (c == '_') continue;
    if (!isDigit(c)) return raise(Error::InvalidCharacter);
    uint32_t digit = static_cast<uint32_t>(c - '0');
    // A negative value parses only as zero, so "-0_0" gives 0 and "-5" gives Overflow.
    if (negative) {
      if (digit != 0) return raise(Error::Overflow);
      continue;
    }
    port = port * 10 + digit;
    // Checked after each digit, so port never exceeds 655359 and the uint32 cannot wrap; "65536"
    // fails on its last digit.
    if (port > UINT16_MAX) return raise(Error::Overflow);
  }
  return static_cast<uint16_t>(port);
}

Outcome<std::array<uint8_t, 4>> parseHost(Bytes value) {
  std::array<uint8_t, 4> octets{};
  size_t dots = 0;
  uint32_t octet = 0;
  bool hasDigit = false;
  bool zeroPrefixed = false;
  for (char c : value) {
    if (c == '.') {
      if (!hasDigit) return raise(Error::InvalidCharacter);
      if (dots == 3) return raise(Error::InvalidEnd);
      octets[dots++] = static_cast<uint8_t>(octet);
      octet = 0;
      hasDigit = zeroPrefixed = false;
    } else if (isDigit(c)) {
      if (zeroPrefixed) return raise(Error::NonCanonical);
      // A leading zero must be the octet's only digit: "0" passes, while "01" and "00" give
      // NonCanonical.
      if (!hasDigit && c == '0') zeroPrefixed = true;
      hasDigit = true;
      octet = octet * 10 + static_cast<uint32_t>(c - '0');
      if (octet > 255) return raise(Error::Overflow);
    } else {
      return raise(Error::InvalidCharacter);
    }
  }
  // Also catches a trailing dot and empty input: "1.2.3." and "" give Incomplete.
  if (dots != 3 || !hasDigit) return raise(Error::Incomplete);
  octets[3] = static_cast<uint8_t>(octet);
  return octets;
}

Outcome<CommandLine::Action> readCommandLine(std::span<char* const> args, CommandLine& out) {
  // A repeated option keeps its last value; the host text is not checked here.
  for (size_t i = 0; i < args.size(); i++) {
    Bytes arg = args[i];
    if (arg == "--port") {
      if (i + 1 >= args.size()) {
        printPlain("No value after '--port' argument. Exiting\n ");
        return CommandLine::Action::exitWithMessage;
      }
      // MV_TRY returns the parse error from this function; readCommandLine prints nothing for it.
      out.port = MV_TRY(parsePort(args[++i]));
    } else if (arg == "--host") {
      if (i + 1 >= args.size()) {
        printPlain("No string after '--host' argument. Exiting\n");
        return CommandLine::Action::exitWithMessage;
      }
      out.host = args[++i];
    } else {
      printPlain("Unrecognized argument '{s}'. Exiting\n", arg);
      return CommandLine::Action::exitWithMessage;
    }
  }
  return CommandLine::Action::run;
}

}  // namespace morvane
