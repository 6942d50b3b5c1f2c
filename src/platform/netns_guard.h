#pragma once
// The guard of the tools that broadcast for tests and benchmarks (the simulated fleet, the reply
// flooder, the receiver benchmark): they run only inside a network namespace that scripts/netns
// created, so that nothing they send reaches the machine's real network.

namespace kestrel {

/// True only inside a namespace registered under /run/netns with scripts/netns's "kt" name (as
/// `ip netns identify` finds it). The machine's own namespace is never registered so.
bool inProjectNetworkNamespace();

} // namespace kestrel
