// The named errors of the socket set-up calls (socket, setsockopt, bind,
// listen), one mapping per call.
//
// Each function takes the positive error number of a failed call and
// gives its name.  A number the call does not name is reported on
// standard error ("unexpected errno: " and a stack trace) and gives
// Unexpected.  In setsockopt, bind and listen, numbers that cannot occur
// for a socket opened by `TCPStream::init` with an address of its own
// family (a bad descriptor, one that is no socket, a bad address) are
// faults of the program and abort; listen alone names a descriptor that
// is no socket (FileDescriptorNotASocket) instead.  socket's mapping has
// no fault: every number it does not name is Unexpected.
#pragma once

#include "base/error.h"

namespace morvane {

Error socketError(int err);
Error setsockoptError(int err);
Error bindError(int err);
Error listenError(int err);

}  // namespace morvane
