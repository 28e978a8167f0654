// The TCP stream watcher on real loopback sockets: set-up, and accept,
// receive, send and close through typed callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "event_loop/watcher/tcp.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using test_support::kLoopback;

// Returns -1 if getsockopt fails; the EXPECT records that failure in the calling test.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// Close-on-exec is a descriptor flag (F_GETFD), while non-blocking is a file status flag
// (F_GETFL), hence the two different fcntl commands.
bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// A listening TCPStream on 127.0.0.1 with a port of the kernel's choosing.
TCPStream listenOnLoopback() {
  // Port 0 lets the kernel choose a free port, which tests read back with boundPort.
  Address addr = Address::initIp4(kLoopback, 0);
  Outcome<TCPStream> stream = TCPStream::init(addr);
  EXPECT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->bind(addr).has_value());
  EXPECT_TRUE(stream->listen(128).has_value());
  return *stream;
}

TEST(TCPStreamSetup, InitGivesABlockingCloseOnExecStreamSocket) {
  Outcome<TCPStream> stream = TCPStream::init(Address::initIp4(kLoopback, 0));
  ASSERT_TRUE(stream.has_value());
  // SO_TYPE and SO_DOMAIN confirm that init made a stream socket in the address family of the IPv4
  // address.
  EXPECT_EQ(intOption(stream->fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(intOption(stream->fd, SOL_SOCKET, SO_DOMAIN), AF_INET);
  EXPECT_TRUE(isCloseOnExec(stream->fd));
  EXPECT_TRUE(isBlocking(stream->fd));
  ::close(stream->fd);
}

// A port held by a socket that allows reuse (as the connections a
// stopped server leaves in TIME_WAIT do, having inherited the option from
// its listener) can be bound again only by a socket that allows reuse
// too, and only if it does so before binding.  The holder is bound, never
// listening, and stays open throughout: nothing else (no other test's
// listener, no expiry or early reaping of a TIME_WAIT connection, which
// the kernel manages for every process at once) can change what is on the
// port while the test looks, and no listener can take it meanwhile.
TEST(TCPStreamSetup, BindSetsReuseAddressBeforeBinding) {
  // The holder sets SO_REUSEADDR and binds, but never listens, so the port stays held while still
  // open to other sockets that allow reuse.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int one = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
  Address any = Address::initIp4(kLoopback, 0);
  ASSERT_EQ(::bind(holder, any.any(), any.socklen()), 0);
  // The same port the holder got, on the same loopback address.
  Address addr = Address::initIp4(kLoopback, test_support::boundPort(holder));

  // Without the option the port is taken...
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket without the option cannot share the port and must get EADDRINUSE.
  ASSERT_EQ(::bind(plain, addr.any(), addr.socklen()), -1);
  ASSERT_EQ(errno, EADDRINUSE);
  ::close(plain);
  // ...and bind succeeds only because the option was set first.
  Outcome<TCPStream> again = TCPStream::init(addr);
  ASSERT_TRUE(again.has_value());
  Outcome<void> bound = again->bind(addr);
  EXPECT_TRUE(bound.has_value()) << errorName(bound.error());
  // Reading 1 back shows that the stream's own bind turned the option on.
  EXPECT_EQ(intOption(again->fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // The same port as the holder's, so the bind did not fall back to another port.
  EXPECT_EQ(test_support::boundPort(again->fd), test_support::boundPort(holder));
  ::close(again->fd);
  ::close(holder);
}

// Reuse does not extend to a listening socket: the second bind fails even though both sockets
// allow reuse.
TEST(TCPStreamSetup, TakenPortIsAddressInUse) {
  TCPStream first = listenOnLoopback();
  Address addr = Address::initIp4(kLoopback, test_support::boundPort(first.fd));
  Outcome<TCPStream> second = TCPStream::init(addr);
  ASSERT_TRUE(second.has_value());
  Outcome<void> bound = second->bind(addr);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), Error::AddressInUse);
  // The socket stays open and the caller's.
  EXPECT_NE(::fcntl(second->fd, F_GETFD), -1);
  ::close(second->fd);
  ::close(first.fd);
}

// An address that no local interface carries is reported under its own name, not as AddressInUse.
TEST(TCPStreamSetup, AddressOfNoLocalInterfaceIsAddressNotAvailable) {
  const uint8_t elsewhere[4] = {192, 0, 2, 1};  // a documentation address, never local
  Address addr = Address::initIp4(elsewhere, 0);
  Outcome<TCPStream> stream = TCPStream::init(addr);
  ASSERT_TRUE(stream.has_value());
  Outcome<void> bound = stream->bind(addr);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), Error::AddressNotAvailable);
  ::close(stream->fd);
}

// SO_ACCEPTCONN reads 1 only once listen has succeeded.
TEST(TCPStreamSetup, ListenAcceptsConnections) {
  TCPStream listener = listenOnLoopback();
  EXPECT_EQ(intOption(listener.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  ::close(listener.fd);
}

// ---- typed operations -------------------------------------------------

// What the test's typed callbacks saw; stands in for a server connection.
struct Peer {
  // The connection the listener accepted; it is recorded so the test can compare it with what each
  // adapter passed.
  TCPStream accepted;
  // One completion per operation, each reused every time that operation is armed again.
  Completion read;
  Completion write;
  Completion close;
  // The receive target, which is also the source of each echo.
  char buffer[64];
  std::string received;
  // The callbacks append to it in the order they run, so a wrong order or an extra step changes
  // the string.
  std::string log;
  TCPStream readStream, writeStream, closeStream;
  ReadBuffer readBuffer;
  WriteBuffer writeBuffer;
  // Starts as a failure, so a close callback that never runs leaves has_value false.
  Outcome<void> closed = std::unexpected(Error::Unexpected);
  bool acceptedCloexec = false, acceptedBlocking = false;
};

CallbackAction closeCallback(Peer* p, Loop*, Completion*, TCPStream tcp, Outcome<void> result) {
  p->log += "close;";
  p->closeStream = tcp;
  p->closed = result;
  return CallbackAction::disarm;
}

CallbackAction writeCallback(Peer* p, Loop*, Completion* c, TCPStream tcp, WriteBuffer buf,
                             Outcome<size_t> result) {
  // A failed write logs "write 0;" because of value_or(0).
  p->log += "write " + std::to_string(result.value_or(0)) + ";";
  EXPECT_EQ(c, &p->write);
  p->writeStream = tcp;
  p->writeBuffer = buf;
  return CallbackAction::disarm;
}

// Echoes every receive back on the write completion; at end of stream
// closes the socket.  Re-arms to receive into the same buffer.
CallbackAction readCallback(Peer* p, Loop* loop, Completion* c, TCPStream tcp, ReadBuffer buf,
                            Outcome<size_t> result) {
  EXPECT_EQ(c, &p->read);
  p->readStream = tcp;
  p->readBuffer = buf;
  // Any error, including EOF_ when the peer shuts its side, ends with a close on p->close.
  // errorName gives the text that appears after "read error.".
  if (!result) {
    p->log += std::string("read error.") + std::string(errorName(result.error())) + ";";
    tcp.close<Peer, closeCallback>(loop, &p->close, p);
    return CallbackAction::disarm;
  }
  p->log += "read " + std::to_string(*result) + ";";
  // Appends exactly the *result bytes counted from the start of the buffer.
  p->received.append(buf.bytes().data(), *result);
  tcp.write<Peer, writeCallback>(loop, &p->write, WriteBuffer::slice(Bytes(p->buffer, *result)), p);
  // rearm receives again into the same buffer until an error arrives.
  return CallbackAction::rearm;
}

// Records the accepted socket's flags, then starts receiving on it through p->read. Disarm means
// the listener accepts one connection only.
CallbackAction acceptCallback(Peer* p, Loop* loop, Completion*, Outcome<TCPStream> result) {
  EXPECT_TRUE(result.has_value());
  if (!result) return CallbackAction::disarm;
  p->log += "accept;";
  p->accepted = *result;
  p->acceptedCloexec = isCloseOnExec(result->fd);
  p->acceptedBlocking = isBlocking(result->fd);
  result->read<Peer, readCallback>(loop, &p->read, ReadBuffer::slice(p->buffer), p);
  return CallbackAction::disarm;
}

class TCPStreamOps : public test_support::LoopTest {};

// accept only fills and adds the completion. The checks cover the overwritten stale `next`, the
// address size and flags, an active state, and one active operation in the loop.
TEST_F(TCPStreamOps, AcceptFillsTheCompletion) {
  TCPStream listener = listenOnLoopback();
  Peer p;
  Completion c;
  c.next = &c;  // stale contents are overwritten
  listener.accept<Peer, acceptCallback>(&loop(), &c, &p);
  EXPECT_EQ(c.op.type, OperationType::accept);
  EXPECT_EQ(c.op.accept.socket, listener.fd);
  EXPECT_EQ(c.op.accept.addr_size, 16u);
  EXPECT_EQ(c.op.accept.flags, uint32_t(SOCK_CLOEXEC));
  EXPECT_EQ(c.userdata, &p);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_EQ(c.flags.state, Completion::State::active);
  EXPECT_EQ(loop().active(), 1u);
  // The accept never runs. The loop is taken down first, and then the listener is closed.
  loop().deinit();
  ::close(listener.fd);
}

// The client's five bytes and its shutdown are queued before the loop runs. until_done then sees
// the accept, a read of 5 and its echo, a read that ends at EOF_, and finally the close.
TEST_F(TCPStreamOps, EchoRoundTripThroughTypedCallbacks) {
  TCPStream listener = listenOnLoopback();
  int client = test_support::connectClient(test_support::boundPort(listener.fd));
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);

  Peer p;
  Completion accept;
  listener.accept<Peer, acceptCallback>(&loop(), &accept, &p);
  // It returns once nothing is active. Here the last step is the close callback, which disarms.
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());

  EXPECT_EQ(p.log, "accept;read 5;write 5;read error.EOF;close;");
  EXPECT_EQ(p.received, "hello");
  EXPECT_TRUE(p.acceptedCloexec);
  EXPECT_TRUE(p.acceptedBlocking);
  // The adapters pass the stream that armed each operation and its buffer.
  EXPECT_EQ(p.readStream.fd, p.accepted.fd);
  EXPECT_EQ(p.writeStream.fd, p.accepted.fd);
  EXPECT_EQ(p.closeStream.fd, p.accepted.fd);
  EXPECT_EQ(p.readBuffer.bytes().data(), p.buffer);
  EXPECT_EQ(p.readBuffer.bytes().size(), sizeof(p.buffer));
  EXPECT_EQ(p.writeBuffer.bytes(), Bytes(p.buffer, 5));
  EXPECT_TRUE(p.closed.has_value());
  // F_GETFD failing shows that the close operation released the descriptor.
  EXPECT_EQ(::fcntl(p.accepted.fd, F_GETFD), -1) << "the close did not close";

  char echo[16];
  // The echo is read first; then 0, because the server side is now closed.
  EXPECT_EQ(::read(client, echo, sizeof(echo)), 5);
  EXPECT_EQ(std::string(echo, 5), "hello");
  EXPECT_EQ(::read(client, echo, sizeof(echo)), 0);
  ::close(client);
  ::close(listener.fd);
}

// Records what the array read and the array write returned.
struct ArrayProbe {
  ReadBuffer seen;
  size_t count = 0;
  size_t sent = 0;
};

CallbackAction arrayReadCallback(ArrayProbe* p, Loop*, Completion*, TCPStream, ReadBuffer buf,
                                 Outcome<size_t> result) {
  p->seen = buf;
  p->count = result.value_or(0);
  return CallbackAction::disarm;
}

CallbackAction arrayWriteCallback(ArrayProbe* p, Loop*, Completion*, TCPStream, WriteBuffer,
                                  Outcome<size_t> result) {
  p->sent = result.value_or(0);
  return CallbackAction::disarm;
}

// A UNIX socket pair serves as the stream's descriptors. The write sends "01234", and then 40 'z'
// bytes follow. The array read takes 32 bytes: five digits and 27 'z's.
TEST_F(TCPStreamOps, ArrayBuffersTravelInsideTheCompletion) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TCPStream a = TCPStream::initFd(pair[0]);
  TCPStream b = TCPStream::initFd(pair[1]);
  ArrayProbe p;
  Completion write, read;
  WriteBuffer five = WriteBuffer::array("0123456789");
  // Cuts the copied ten bytes to five, so only "01234" is sent.
  five.as.array.len = 5;
  a.write<ArrayProbe, arrayWriteCallback>(&loop(), &write, five, &p);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(p.sent, 5u);
  std::string long_(40, 'z');
  ASSERT_EQ(::send(pair[0], long_.data(), long_.size(), 0), 40);

  b.read<ArrayProbe, arrayReadCallback>(&loop(), &read, ReadBuffer::array(), &p);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(read.op.type, OperationType::recv);
  EXPECT_EQ(p.count, 32u);  // at most the array's 32 bytes
  EXPECT_FALSE(p.seen.isSlice());
  // The bytes sit in the ReadBuffer the callback received, not behind a pointer into caller
  // memory.
  EXPECT_EQ(std::string(p.seen.as.array, 32), "01234" + std::string(27, 'z'));
  ::close(pair[0]);
  ::close(pair[1]);
}

CallbackAction expectCanceledCallback(Outcome<TCPStream>* seen, Loop*, Completion*,
                                      Outcome<TCPStream> result) {
  *seen = result;
  return CallbackAction::disarm;
}

// With no client, the accept waits after no_wait submits it. A cancel aimed at it then ends it.
// `seen` starts as a stream with fd -2, so a callback that never runs fails the ASSERT.
TEST_F(TCPStreamOps, AcceptErrorReachesTheTypedCallbackWithoutAStream) {
  TCPStream listener = listenOnLoopback();
  Outcome<TCPStream> seen = TCPStream::initFd(-2);
  Completion accept;
  listener.accept<Outcome<TCPStream>, expectCanceledCallback>(&loop(), &accept, &seen);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  Completion cancel;
  cancel.op.type = OperationType::cancel;
  cancel.op.cancel = {&accept};
  loop().add(&cancel);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  ASSERT_FALSE(seen.has_value());
  EXPECT_EQ(seen.error(), Error::Canceled);
  ::close(listener.fd);
}

// Stale userdata, next and state are set first, to show that writeInit overwrites them all. It
// adds nothing to the loop, so fd 42 is never used.
TEST_F(TCPStreamOps, WriteInitResetsToADefaultSend) {
  TCPStream s = TCPStream::initFd(42);
  Completion c;
  int ud;
  c.userdata = &ud;
  c.next = &c;
  c.flags.state = Completion::State::active;
  s.writeInit(&c, WriteBuffer::slice("abc"));
  EXPECT_EQ(c.op.type, OperationType::send);
  EXPECT_EQ(c.op.send.fd, 42);
  EXPECT_EQ(c.op.send.buffer.bytes(), "abc");
  EXPECT_EQ(c.userdata, nullptr);
  EXPECT_EQ(c.callback, &noopCallback);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_EQ(c.flags.state, Completion::State::dead);
  EXPECT_EQ(loop().active(), 0u);
}

CallbackAction ignoreWriteCallback(int*, Loop*, Completion*, TCPStream, WriteBuffer,
                                   Outcome<size_t>) {
  return CallbackAction::disarm;
}

// The completion is first armed for a receive, then moved to a fresh loop with its state set to
// dead by hand. A write must then replace its op, userdata and callback, and make it active again.
TEST_F(TCPStreamOps, WriteLeavesNoTraceOfAnEarlierReceive) {
  TCPStream s = TCPStream::initFd(7);
  Peer p;
  Completion c;
  char target[4];
  s.read<Peer, readCallback>(&loop(), &c, ReadBuffer::slice(target), &p);
  // Saved so the test can show that the write replaced the receive's adapter.
  Callback readAdapter = c.callback;
  loop().deinit();
  initLoop(8);
  c.flags.state = Completion::State::dead;  // as after its callback
  int other;
  s.write<int, ignoreWriteCallback>(&loop(), &c, WriteBuffer::slice("xy"), &other);
  EXPECT_EQ(c.op.type, OperationType::send);
  EXPECT_EQ(c.op.send.fd, 7);
  EXPECT_EQ(c.op.send.buffer.bytes(), "xy");
  EXPECT_EQ(c.userdata, &other);
  EXPECT_NE(c.callback, readAdapter);
  // The adapter instantiated for the user type int and ignoreWriteCallback.
  EXPECT_EQ(c.callback, (&Writeable<TCPStream>::WriteAdapter<int, ignoreWriteCallback>::callback));
  EXPECT_EQ(c.flags.state, Completion::State::active);
}

}  // namespace
}  // namespace morvane
