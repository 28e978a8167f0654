// Receive, send and close on a stream socket, with typed callbacks.
//
// `Readable`, `Writeable` and `Closeable` are mixed into a stream type
// `Stream` (CRTP; `TCPStream`), which has a descriptor `fd` and
// `Stream::initFd`.  Each operation fills the caller's `Completion` whole
// (operation, user data, adapter, no link, state dead) and hands it to
// `Loop::add`; it makes no system call and never fails.  The outcome comes
// back later through the caller's typed callback.
//
// The typed callback `cb` is a template argument, bound at compile time
// to an adapter (`...Adapter<Userdata, cb>::callback`).  The completion
// stores only that adapter as its raw callback and the user data as an
// untyped pointer, so it keeps exactly its documented fields, and
// delivering a result is one indirect call that allocates nothing.  The
// adapter rebuilds the typed arguments from the completion as it is at
// delivery (the stream from the operation's descriptor, the buffer from
// the operation) and returns the typed callback's action unchanged.
//
// Buffers: a `slice` is not copied; its bytes stay owned by the caller and
// must stay valid until the callback has run.  An `array` travels inside
// the completion.  A completion handed to these operations must not be in
// flight; it may be armed again from inside its own callback, which then
// returns `disarm`.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "event_loop/backend/io_uring/loop.h"
#include "event_loop/watcher/common.h"

namespace morvane {

template <class Stream>
struct Readable {
  template <class Userdata>
  using ReadCallback = CallbackAction (*)(Userdata*, Loop*, Completion*, Stream, ReadBuffer,
                                          Outcome<size_t>);

  // Calls `cb(userdata, loop, completion, stream, buffer, result)`.
  template <class Userdata, ReadCallback<Userdata> cb>
  struct ReadAdapter {
    static CallbackAction callback(void* ud, Loop* loop, Completion* completion, Result r) {
      Outcome<size_t> result = r.recv();
      return cb(userdataValue<Userdata>(ud), loop, completion,
                Stream::initFd(completion->op.recv.fd), completion->op.recv.buffer, result);
    }
  };

  // One receive into `buf` (either variant, stored unchanged).  A `rearm`
  // receives again into the same buffer from its first byte.
  template <class Userdata, ReadCallback<Userdata> cb>
  void read(Loop* loop, Completion* c, ReadBuffer buf, Userdata* userdata) const {
    const Stream& self = static_cast<const Stream&>(*this);
    c->op.type = OperationType::recv;
    c->op.recv = Operation::Recv{self.fd, buf};
    armCompletion(loop, c, userdataOpaque(userdata), &ReadAdapter<Userdata, cb>::callback);
  }
};

template <class Stream>
struct Writeable {
  template <class Userdata>
  using WriteCallback = CallbackAction (*)(Userdata*, Loop*, Completion*, Stream, WriteBuffer,
                                           Outcome<size_t>);

  // Calls `cb(userdata, loop, completion, stream, buffer, result)`.
  template <class Userdata, WriteCallback<Userdata> cb>
  struct WriteAdapter {
    static CallbackAction callback(void* ud, Loop* loop, Completion* completion, Result r) {
      Outcome<size_t> result = r.send();
      return cb(userdataValue<Userdata>(ud), loop, completion,
                Stream::initFd(completion->op.send.fd), completion->op.send.buffer, result);
    }
  };

  // Resets `c` to the default completion with a send of `buf` on this
  // stream in place of `noop`; does not add it to the loop.
  void writeInit(Completion* c, WriteBuffer buf) const {
    const Stream& self = static_cast<const Stream&>(*this);
    *c = Completion{};
    c->op.type = OperationType::send;
    c->op.send = Operation::Send{self.fd, buf};
  }

  // One send of the whole buffer in one kernel operation; the count the
  // kernel reports reaches the callback unchanged (a short send is not
  // continued).
  template <class Userdata, WriteCallback<Userdata> cb>
  void write(Loop* loop, Completion* c, WriteBuffer buf, Userdata* userdata) const {
    writeInit(c, buf);
    c->userdata = userdataOpaque(userdata);
    c->callback = &WriteAdapter<Userdata, cb>::callback;
    loop->add(c);
  }

  template <class Userdata>
  using WriteMessageCallback = CallbackAction (*)(Userdata*, Loop*, Completion*, Stream,
                                                  Outcome<size_t>);

  // Calls `cb(userdata, loop, completion, stream, result)`.
  template <class Userdata, WriteMessageCallback<Userdata> cb>
  struct WriteMessageAdapter {
    static CallbackAction callback(void* ud, Loop* loop, Completion* completion, Result r) {
      Outcome<size_t> result = r.sendmsg();
      return cb(userdataValue<Userdata>(ud), loop, completion,
                Stream::initFd(completion->op.sendmsg.fd), result);
    }
  };

  // One send of the bytes that `message` gathers (its parts, in order) in
  // one kernel operation, with send flags 0; the count the kernel reports
  // reaches the callback unchanged.  The header, its parts and the bytes
  // they describe are the caller's and must stay valid until the callback
  // has run.
  template <class Userdata, WriteMessageCallback<Userdata> cb>
  void writeMessage(Loop* loop, Completion* c, const ::msghdr* message, Userdata* userdata) const {
    const Stream& self = static_cast<const Stream&>(*this);
    *c = Completion{};
    c->op.type = OperationType::sendmsg;
    c->op.sendmsg = Operation::Sendmsg{self.fd, message, std::nullopt, ::iovec{}};
    c->userdata = userdataOpaque(userdata);
    c->callback = &WriteMessageAdapter<Userdata, cb>::callback;
    loop->add(c);
  }
};

template <class Stream>
struct Closeable {
  template <class Userdata>
  using CloseCallback = CallbackAction (*)(Userdata*, Loop*, Completion*, Stream, Outcome<void>);

  // Calls `cb(userdata, loop, completion, stream, result)`.
  template <class Userdata, CloseCallback<Userdata> cb>
  struct CloseAdapter {
    static CallbackAction callback(void* ud, Loop* loop, Completion* completion, Result r) {
      Outcome<void> result = r.close();
      return cb(userdataValue<Userdata>(ud), loop, completion,
                Stream::initFd(completion->op.close.fd), result);
    }
  };

  // One close of the stream's descriptor.
  template <class Userdata, CloseCallback<Userdata> cb>
  void close(Loop* loop, Completion* c, Userdata* userdata) const {
    const Stream& self = static_cast<const Stream&>(*this);
    c->op.type = OperationType::close;
    c->op.close = Operation::Close{self.fd};
    armCompletion(loop, c, userdataOpaque(userdata), &CloseAdapter<Userdata, cb>::callback);
  }
};

}  // namespace morvane
