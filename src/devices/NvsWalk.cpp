/*
 * Calls fn for each NVS session in the list, descending depth-first into cascaded-server child
 * lists; any list nested more than 16 levels down is silently skipped.
 */
#include "devices/NvsWalk.h"

#include "devices/NatNvs.h"
#include "devices/NatNvsNode.h"

void forEachNvs(const std::vector<std::shared_ptr<tNatNvsNodebase>>& nodes,
                const std::function<void(const tNatNvs&)>& fn, int depth) {
  if (depth > 16) return;
  for (const auto& n : nodes) {
    if (n->fnodetype == ndNatNvs)
      fn(static_cast<const tNatNvs&>(*n));
    else if (n->fnodetype == ndNatNvsnode)
      forEachNvs(*static_cast<const tNatNvsNode&>(*n).children(), fn, depth + 1);
  }
}
