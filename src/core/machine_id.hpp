#pragma once
// This machine's identifier, kept in "machine_id" under the roaming data
// folder (not the support folder). It names the machine to remote clients;
// it is not a credential.
#include <string>

namespace velmora::core {

// Reads the file on every call; a missing or blank one gets a new random
// identifier written in its place ("[Tunnel] failed to write machine_id to
// {}: {}" when that fails; the new value is returned all the same).
std::string get_or_create_machine_id();

}  // namespace velmora::core
