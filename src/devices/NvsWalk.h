// Every NVS session of a node list: the top-level ones and those below
// cascaded servers (a child list is bounded, and so is the depth here).
#pragma once

#include <functional>
#include <memory>
#include <vector>

class tNatNvsNodebase;
class tNatNvs;

void forEachNvs(const std::vector<std::shared_ptr<tNatNvsNodebase>>& nodes,
                const std::function<void(const tNatNvs&)>& fn, int depth = 0);
