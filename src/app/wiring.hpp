#pragma once
// Connects the subsystems to the start-up of the two programs. Each program
// calls its function once, before anything starts.

namespace velmora::app {

// Fills the desktop setup step's hooks and tasks from the subsystems built
// into this program.
void wire_desktop();

// The background service's share: the local HTTP server with its own
// per-process signing secret. Returns the bound port, 0 when none.
unsigned start_service_http_server();

// Removes the service's own catalog lock files; called on its way out.
void release_service_locks();

}  // namespace velmora::app
