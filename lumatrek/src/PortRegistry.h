#pragma once

// The JSON control ports this program listens on. A port belongs to one listening socket
// however many processes of the program use it: the newest process that asked for it answers
// new connections, an older one takes it back when the newer one stops, and the socket
// closes with its last user. A port held by anything outside this program is refused by the
// system (no SO_REUSEPORT), which is what makes a second program's start fail.
//
// Threads: any ordinary thread; one mutex guards the table.
#include "UniqueFd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumatrek::detail {

class PortUser {
public:
  virtual ~PortUser() = default;
  // Takes a connection accepted on the port this user now answers for. Called under the
  // registry's lock; must not call back into the registry.
  virtual void Adopt(UniqueFd connection) = 0;
  // Asks the user to look again whether it owns its port. Same rules as Adopt.
  virtual void Wake() = 0;
};

class PortRegistry {
public:
  static PortRegistry &Instance();

  // Makes user the owner of port, binding it first when nobody here uses it. Returns the
  // listening descriptor (shared, owned by the registry) or -1 with error set.
  int Join(uint16_t port, PortUser *user, std::string *error);
  void Leave(uint16_t port, PortUser *user);
  bool Owns(uint16_t port, const PortUser *user);
  // Gives an accepted connection to the port's current owner (closed if there is none).
  void Deliver(uint16_t port, UniqueFd connection);

private:
  struct Listener {
    UniqueFd fd;
    std::vector<PortUser *> users; // oldest first; the last one owns the port
  };

  std::mutex mutex_;
  std::map<uint16_t, Listener> listeners_;
};

} // namespace lumatrek::detail
