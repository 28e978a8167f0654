// Helpers shared by the codec's tests: readable traces of raw bytes and
// copies that end exactly where their bytes end.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <span>

namespace morvane::testing {

// The bytes with CR, LF and other unprintable bytes written as escapes.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return "\"" + out + "\"";
}

// A heap block of exactly the bytes' size: a read past the end is caught
// by the address sanitizer (a std::string keeps a terminator after its
// bytes, which would hide an off-by-one read).
struct ExactBytes {
  explicit ExactBytes(std::string_view bytes)
      : data(new char[bytes.size()]), size(bytes.size()) {
    if (size != 0) std::memcpy(data.get(), bytes.data(), size);
  }
  std::string_view view() const { return std::string_view(data.get(), size); }
  std::unique_ptr<char[]> data;
  size_t size;
};

inline std::vector<std::string> toStrings(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace morvane::testing
