// Which refusals of a peer's branch (or block) show that the peer broke a chain rule, and so
// get it banned, as opposed to ones that only say this node cannot use the branch now.
#pragma once

#include "core/error.hpp"

namespace kiv {

bool refusalBansPeer(ErrorCode code);

}  // namespace kiv
