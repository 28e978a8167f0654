// The codec's own error set.
//
// `RespError` names the errors that belong to the codec itself:
// `EncodingError` (a simple string's text holds CR or LF) and
// `DecodingError` (declared for the codec; no operation produces it).  The
// request decoder's errors (decode.h) are not members: they are shared
// names of the whole program.  Like every error, the members are values of
// the one `Error` enumeration; this type only groups them.
#pragma once

#include <array>

#include "base/error.h"

namespace morvane {

struct RespError {
  static constexpr Error EncodingError = Error::EncodingError;
  static constexpr Error DecodingError = Error::DecodingError;
  static constexpr std::array<Error, 2> members{EncodingError, DecodingError};
};

}  // namespace morvane
