#pragma once
// A server found by its id in one lookup. A fleet's polls each look their
// server up, in the gate and in the body: walking ten thousand records for
// each made a round of polls cost the square of the fleet.
#include <string_view>

#include "store/store.hpp"

namespace morvane::store {

// The server of that id, or null. The index behind it (where each server
// stands, by its id's hash) is a hint every lookup checks against the list;
// when the list moved (a server added or removed) the lookup walks it and
// the index is made again. It is kept beside the store's save cache, so a
// copied store starts without one. Safe under a shared hold: the index has
// its own lock.
const model::Server* find_server(const Store& store, std::string_view id);
model::Server* find_server(Store& store, std::string_view id);

}  // namespace morvane::store
