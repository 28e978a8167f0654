// Building the bytes of one request from command-line words.
//
// Arguments are taken as typed, except for backslash escapes, so that any
// byte can be given from a shell: \xNN (two hex digits), \\, \r, \n, \t.
// A command is sent as a RESP array of bulk strings, the form both servers
// read; the returned strings own their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::load {

// The bytes that `text` stands for, or nothing when an escape is malformed
// (a lone backslash at the end, an unknown letter, or \x without two hex
// digits).
std::optional<std::string> unescapeArgument(std::string_view text);

// "*N\r\n" followed by "$len\r\n" word "\r\n" for each word.
std::string encodeCommand(const std::vector<std::string>& words);

}  // namespace morvane::load
