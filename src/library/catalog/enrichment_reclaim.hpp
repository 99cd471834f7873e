#pragma once
// The enrichment queue's repairs at a warm start: jobs a previous process
// left running go back to pending, pending jobs of vanished albums and
// artists go, historic failures are folded into the failure budget, and
// never-attempted albums and artists are queued. Each repair runs whatever
// the previous one gave; failures are logged, never reported. Blocking.
namespace velmora::library {

class CatalogWritePath;

void reclaim_enrichment_at_startup(CatalogWritePath& write_path);

}  // namespace velmora::library
