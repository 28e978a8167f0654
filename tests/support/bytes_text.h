// Test support: byte strings written as text, for traces and expected lines.
//
// `printable` is for a test's own messages and comparisons: any byte
// string, shown so that CR, LF and other control bytes can be read, and
// two strings print alike only when they are alike.  `byteList` is the
// decimal list the server's diagnostic lines give a byte string as
// ("{ 116, 97 }"), for building expected lines.
#pragma once

#include <string>
#include <string_view>

namespace morvane::test_support {

// The bytes in double quotes, each control byte, DEL and the backslash
// written as "\x" and two hexadecimal digits (base/escape.h: the rule of
// the diagnostic lines), every other byte as it is.
std::string printable(std::string_view bytes);

// "{ 120, 39 }": each byte's value in decimal, as the diagnostics list it.
std::string byteList(std::string_view bytes);

}  // namespace morvane::test_support
