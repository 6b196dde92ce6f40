// The start-up steps of the process, in their order, each with the name main.cpp
// logs ("[main] start-up step: <name>") before it runs it. Adding a step is adding a
// line to StartUpSteps; tests read the same list.
//
// Threads: the steps run one after another on the start-up thread; each says in
// app/agent.h which tasks it starts.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/agent.h"
#include "cgroup/cgroup.h"

namespace agent {

struct StartUpStep {
  std::string_view name;
  std::function<void()> run;
};

// The steps that bring up `agent`, with the cgroup switch and limits of `limiter`
// and the stop signals in their places.
std::vector<StartUpStep> StartUpSteps(Agent& agent, cgroup::CGroupLimiter& limiter);

}  // namespace agent
