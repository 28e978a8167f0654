// The named errors of the socket set-up calls (socket, setsockopt, bind,
// listen), one mapping per call.
//
// Each function takes the positive error number of a failed call and
// gives its name.  A number the call does not name is reported on
// standard error ("unexpected errno: " and a stack trace) and gives
// Unexpected.  Numbers that cannot occur for a socket opened by
// `TCPStream::init` with an address of its own family (a bad or foreign
// descriptor, a bad address) are faults of the program and abort.
#pragma once

#include "base/error.h"

namespace morvane {

Error socketError(int err);
Error setsockoptError(int err);
Error bindError(int err);
Error listenError(int err);

}  // namespace morvane
