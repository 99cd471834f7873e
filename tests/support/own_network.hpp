#pragma once
// Moves the calling process (a forked child, before exec) into a network
// namespace of its own with only loopback up: what it then binds or probes
// (the canonical port, a service's port) is its own, whatever else the
// account runs on the machine. Root gets a plain network namespace; another
// account a user namespace that maps its own ids to themselves.
#include <string>

namespace velmora::test {

// "" once in; otherwise why not (the caller must not go on as if isolated).
std::string enter_own_network() noexcept;

// Brings up the loopback device of the calling thread's network namespace:
// "" once up, otherwise why not.
std::string bring_loopback_up() noexcept;

}  // namespace velmora::test
