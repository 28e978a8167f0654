#include "src/server/connection.h"

#include "src/server/listener.h"
#include "src/server/server.h"

namespace morvane {

void releaseConnection(Connection* conn) {
  Server* server = conn->server;
  Allocator allocator = conn->allocator;  // outlives the record it releases
  server->unlink(conn);
  allocator.destroy(conn);
  // The released connection may have given back a descriptor.
  if (server->listener != nullptr) server->listener->connectionReleased();
}

}  // namespace morvane
