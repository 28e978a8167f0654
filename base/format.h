// Formatting of message texts with placeholders, without allocation.
//
// A format text holds fixed pieces and placeholders:
//   "{s}"   a byte string as it is (an `Error` writes its bare name); a
//           Writer that offers `bool writeText(Bytes)` decides how byte
//           strings are written instead (the diagnostic lines escape
//           control bytes, see base/escape.h)
//   "{d}"   an integer in decimal
//   "{c}"   one byte, unchanged
//   "{x}"   an unsigned integer or a pointer in lowercase hexadecimal,
//           without prefix or fill (write "0x{x}" for an address)
//   "{any}" the value as rendered for diagnostics (base/render.h)
// Each placeholder takes the next argument.  A placeholder whose argument
// kind does not fit, or a count mismatch, is a fault of the program
// (checked at run time, reported and aborted).
//
// Output goes to a Writer: any type with `bool write(Bytes piece)`, which
// returns false when it cannot take the piece; formatting then stops at
// once and reports false.  Pieces are handed over one by one (a fixed text
// run, a number's digits, a name); nothing is assembled in memory first.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"
#include "base/render.h"

namespace morvane {

namespace fmt_detail {

template <class W>
bool writeHex(W& w, uintptr_t value) {
  char digits[2 * sizeof(uintptr_t)];
  size_t n = sizeof(digits);
  do {
    digits[--n] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return w.write(Bytes(digits + n, sizeof(digits) - n));
}

template <class W>
bool writeText(W& w, Bytes text) {
  if constexpr (requires { w.writeText(text); }) {
    return w.writeText(text);
  } else {
    return w.write(text);
  }
}

template <class W, class T>
bool writeArg(W& w, const T& value, char kind) {
  using V = std::remove_cvref_t<T>;
  if (kind == 'a') {
    // Only kinds with a rendering are instantiated; any other is a
    // mismatch, reported below like every other one.
    if constexpr (isRenderable<V>()) return printValue(w, value, 3);
  }
  if constexpr (std::is_pointer_v<V>) {
    if (kind == 'x') return writeHex(w, reinterpret_cast<uintptr_t>(value));
  }
  if constexpr (std::is_same_v<V, Error>) {
    if (kind == 's') return w.write(errorName(value));
  } else if constexpr (std::is_convertible_v<const V&, Bytes> &&
                       !std::is_arithmetic_v<V>) {
    if (kind == 's') return writeText(w, Bytes(value));
  } else if constexpr (std::is_same_v<V, OwnedBytes>) {
    if (kind == 's') return writeText(w, view(value));
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    if (kind == 'd') return writeDecimal(w, value);
    if constexpr (std::is_unsigned_v<V>) {
      if (kind == 'x') return writeHex(w, static_cast<uintptr_t>(value));
    }
    if (kind == 'c') {
      char c = static_cast<char>(value);
      return w.write(Bytes(&c, 1));
    }
  }
  invariantFailed("format placeholder does not fit its argument",
                  std::source_location::current());
}

template <class W>
struct ArgRef {
  const void* value;
  bool (*emit)(W&, const void*, char);
};

template <class W, class T>
ArgRef<W> makeArgRef(const T& v) {
  return ArgRef<W>{&v, [](W& w, const void* p, char kind) {
                     return writeArg(w, *static_cast<const T*>(p), kind);
                   }};
}

template <class W>
bool formatArgs(W& w, Bytes fmt, const ArgRef<W>* args, size_t argCount) {
  size_t next = 0;
  size_t runStart = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    if (fmt[i] != '{') {
      i++;
      continue;
    }
    char kind = 0;
    size_t len = 0;
    Bytes rest = fmt.substr(i);
    if (rest.starts_with("{s}")) kind = 's', len = 3;
    else if (rest.starts_with("{d}")) kind = 'd', len = 3;
    else if (rest.starts_with("{c}")) kind = 'c', len = 3;
    else if (rest.starts_with("{x}")) kind = 'x', len = 3;
    else if (rest.starts_with("{any}")) kind = 'a', len = 5;
    if (kind == 0) {
      i++;
      continue;
    }
    if (i > runStart && !w.write(fmt.substr(runStart, i - runStart))) return false;
    if (next >= argCount) {
      invariantFailed("format text has more placeholders than arguments",
                      std::source_location::current());
    }
    if (!args[next].emit(w, args[next].value, kind)) return false;
    next++;
    i += len;
    runStart = i;
  }
  if (next != argCount) {
    invariantFailed("format text has fewer placeholders than arguments",
                    std::source_location::current());
  }
  if (fmt.size() > runStart) return w.write(fmt.substr(runStart));
  return true;
}

}  // namespace fmt_detail

// Writes `fmt` with its placeholders filled from `args` to `w`.
template <class W, class... Args>
bool formatTo(W& w, Bytes fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_detail::formatArgs<W>(w, fmt, nullptr, 0);
  } else {
    const fmt_detail::ArgRef<W> refs[] = {fmt_detail::makeArgRef<W>(args)...};
    return fmt_detail::formatArgs<W>(w, fmt, refs, sizeof...(Args));
  }
}

// Counts the bytes a format would produce.
struct CountingWriter {
  size_t count = 0;
  bool write(Bytes piece) {
    count += piece.size();
    return true;
  }
};

// Writes into a fixed span; fails when the span is full.
struct SpanWriter {
  char* out;
  size_t capacity;
  size_t used = 0;
  bool write(Bytes piece) {
    if (piece.size() > capacity - used) return false;
    if (!piece.empty()) std::memcpy(out + used, piece.data(), piece.size());
    used += piece.size();
    return true;
  }
};

}  // namespace morvane
