// Escaping of byte strings written into diagnostic lines.
//
// Bytes that reach a diagnostic line through "{s}" may come from clients
// (trie names, prefixes, command words).  Written as they are, a CR or LF
// would start a forged line of its own and an ESC would drive the
// operator's terminal.  So each byte below 0x20, the byte 0x7F and the
// backslash (which introduces the escape, so that an escape in the output
// always means an escaped byte) are written as `\x` and two lowercase
// hexadecimal digits; every other byte, UTF-8 included, is written as it
// is.  A string without such bytes comes out unchanged.
//
// Pieces go straight to the Writer (`bool write(Bytes)`, see format.h):
// each run of plain bytes as one piece, each escaped byte as one 4-byte
// piece; nothing is allocated.
#pragma once

#include "base/bytes.h"

namespace morvane {

constexpr bool needsEscape(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f || byte == '\\';
}

template <class W>
bool writeEscaped(W& w, Bytes text) {
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); i++) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!needsEscape(byte)) continue;
    if (i > runStart && !w.write(text.substr(runStart, i - runStart))) return false;
    const char escaped[4] = {'\\', 'x', "0123456789abcdef"[byte >> 4],
                             "0123456789abcdef"[byte & 0xf]};
    if (!w.write(Bytes(escaped, sizeof(escaped)))) return false;
    runStart = i + 1;
  }
  if (text.size() > runStart) return w.write(text.substr(runStart));
  return true;
}

}  // namespace morvane
