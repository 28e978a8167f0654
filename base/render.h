// Rendering of values for the "{any}" placeholder of diagnostic lines.
//
// The rendering is driven by the kind of the value:
//   error        "error." and its name                  (depth not consulted)
//   enumeration  "." and its tag name                   (depth not consulted)
//   integer      decimal, "-" first when negative; a byte (`char`) of a
//                byte string is an integer, written as its unsigned value
//   byte string  a list of its byte values
//   list         "{ " elements joined by ", " " }"; "{ ... }" at depth 0
//   record       ".{ .name = value, ... }"; ".{ ... }" at depth 0
// Records and lists render their members at one less depth; every "{any}"
// starts at depth 3.
//
// An enumeration takes part by declaring, next to itself, a function
// `Bytes tagName(E)` found by argument-dependent lookup (an empty result
// means "no tag name", a broken invariant).  A record takes part with
// `bool visitFields(const R&, F&& visit)` that calls `visit(name, value)`
// for each field in declared order and stops when a call returns false.
//
// Pieces go straight to the Writer (`bool write(Bytes)`, see format.h);
// nothing is allocated and nothing is assembled first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <source_location>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"

namespace morvane {

template <class W, class T>
  requires std::is_integral_v<T>
bool writeDecimal(W& w, T value) {
  char digits[24];
  size_t n = sizeof(digits);
  using U = std::make_unsigned_t<T>;
  bool negative = false;
  U magnitude;
  if constexpr (std::is_signed_v<T>) {
    negative = value < 0;
    magnitude = negative ? static_cast<U>(U(0) - static_cast<U>(value))
                         : static_cast<U>(value);
  } else {
    magnitude = value;
  }
  do {
    digits[--n] = static_cast<char>('0' + magnitude % 10);
    magnitude = static_cast<U>(magnitude / 10);
  } while (magnitude != 0);
  if (negative) digits[--n] = '-';
  return w.write(Bytes(digits + n, sizeof(digits) - n));
}

template <class W>
bool printErrorSet(W& w, Error e) {
  return w.write("error.") && w.write(errorName(e));
}

template <class E>
concept TaggedEnum = std::is_enum_v<E> && requires(E e) {
  { tagName(e) } -> std::convertible_to<Bytes>;
};

template <class W, TaggedEnum E>
bool printEnumExhaustive(W& w, E value) {
  Bytes name = tagName(value);
  invariant(!name.empty(), "enumeration value without a tag name");
  return w.write(".") && w.write(name);
}

template <class R>
concept Record = requires(const R& r) {
  visitFields(r, [](Bytes, const auto&) { return true; });
};

template <class W, class T>
bool printValue(W& w, const T& value, size_t depth);

// Whether `printValue` has a rendering for values of type T (checked at
// compile time; the same kinds as the branches of `printValue`).
template <class T>
constexpr bool isRenderable() {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Error> || TaggedEnum<V>) {
    return true;
  } else if constexpr (std::is_same_v<V, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<V>) {
    return true;
  } else if constexpr (std::is_convertible_v<const V&, Bytes>) {
    return true;
  } else if constexpr (Record<V>) {
    return true;
  } else if constexpr (std::ranges::range<const V&>) {
    return isRenderable<std::ranges::range_value_t<const V&>>();
  } else {
    return false;
  }
}

namespace render_detail {

template <class W, class Range>
bool printList(W& w, const Range& items, size_t depth) {
  if (depth == 0) return w.write("{ ... }");
  if (!w.write("{ ")) return false;
  bool first = true;
  for (const auto& item : items) {
    if (!first && !w.write(", ")) return false;
    first = false;
    if (!printValue(w, item, depth - 1)) return false;
  }
  return w.write(" }");
}

template <class W, class R>
bool printRecord(W& w, const R& record, size_t depth) {
  if (depth == 0) return w.write(".{ ... }");
  if (!w.write(".{")) return false;
  bool first = true;
  bool ok = visitFields(record, [&](Bytes name, const auto& field) {
    ok = w.write(first ? " ." : ", .") && w.write(name) && w.write(" = ") &&
         printValue(w, field, depth - 1);
    first = false;
    return ok;
  });
  return ok && w.write(" }");
}

struct ByteValues {
  Bytes bytes;
  auto begin() const { return bytes.begin(); }
  auto end() const { return bytes.end(); }
};

}  // namespace render_detail

template <class W, class T>
bool printValue(W& w, const T& value, size_t depth) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Error>) {
    return printErrorSet(w, value);
  } else if constexpr (TaggedEnum<V>) {
    return printEnumExhaustive(w, value);
  } else if constexpr (std::is_same_v<V, char>) {
    return writeDecimal(w, static_cast<unsigned char>(value));
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    return writeDecimal(w, value);
  } else if constexpr (std::is_convertible_v<const V&, Bytes>) {
    return render_detail::printList(w, render_detail::ByteValues{Bytes(value)}, depth);
  } else if constexpr (Record<V>) {
    return render_detail::printRecord(w, value, depth);
  } else if constexpr (std::ranges::range<const V&>) {
    return render_detail::printList(w, value, depth);
  } else {
    static_assert(sizeof(V) == 0, "printValue: this kind of value has no rendering");
  }
}

}  // namespace morvane
