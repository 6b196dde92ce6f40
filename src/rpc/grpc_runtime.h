// Process-wide settings of the gRPC runtime, made once at start before any
// channel exists.
#pragma once

namespace agent::rpc {

// gRPC polls idle channels from its timer threads every 5 seconds by default (to
// notice a peer that left while no call ran), and each pending poll keeps those
// threads waking a few times a second. The agent calls its services at least
// once a minute, and every call polls all connections (one epoll set), so the
// backup polls are switched off (an operator's own setting wins); a call on a
// channel whose peer left meanwhile fails and is retried like any failed call.
//
// Abseil's mutexes, which gRPC locks on every call, are built here with their
// deadlock detection on: every lock then records lock order in a process-wide
// graph under one global lock. It finds faults in gRPC itself, not in the
// agent, and is switched off as in any release build of Abseil.
void TuneGrpcRuntime();

}  // namespace agent::rpc
