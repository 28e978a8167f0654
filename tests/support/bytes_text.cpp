/*
 * Renders byte strings as test text: printable escapes through writeEscaped into quotes, and
 * byteList lists each byte's decimal value.
 */
#include "tests/support/bytes_text.h"

#include "base/escape.h"

namespace morvane::test_support {

namespace {

// Adapts a std::string to the writer that writeEscaped takes; its writes never fail.
struct StringWriter {
  std::string& out;
  bool write(Bytes bytes) {
    out.append(bytes);
    return true;
  }
};

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out = "\"";
  StringWriter writer{out};
  writeEscaped(writer, bytes);
  return out + "\"";
}

std::string byteList(std::string_view bytes) {
  std::string out = "{ ";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + " }";
}

}  // namespace morvane::test_support
