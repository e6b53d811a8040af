#pragma once
// A first trade of several legs is written down before its first leg leaves, so that what it
// decided survives a restart between its legs and an answer the broker's book settles late: no
// position is left with fewer legs than its first trade decided to enter, and none with more.
//
// The plan is one document per script in "OptionEntries" (_id the script's id as text): the
// trade report it books into, its mode, and every leg's trade row (its _id chosen here) and order
// (token, premium, quantity, side, symbol, time, STG, Targettype, GroupN). enter() writes it, then
// records the legs in their order through the family's own send, and ends it once every leg is
// recorded, or once a leg was refused or met no broker session (the entry stops there, as it always
// has). A leg whose order the broker may hold (its answer lost, its booking pending) or a failure
// part way (a store error, a killed or stopping process) leaves the plan standing for complete().
//
// complete() runs at the start of a script's visit, once the script's earlier orders are settled:
// each leg whose row is not in the trade report is recorded, in order, through the ordinary leg
// opening (family_legs.h): on the contract, quantity, side and levels decided, at the leg's live
// premium (no premium: it waits). A leg whose row is there is never sent again. The record is then
// rebuilt from the store and trades on as a whole position. The plan ends without completing when
// nothing was recorded (the script decides afresh), when a recorded leg has closed since, when the
// script may not trade on (discontinued, squared off, its day's limit reached, past its exit time)
// or when a completing leg is refused (the refusal path has run).
#include <functional>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::entry {

inline constexpr const char* kCollection = "OptionEntries";

// One leg as decided: its trade row and its order (the session's values are the sender's).
struct Leg {
  core::Document row;
  OrderArgs order;
};

// Records legs in order: send(leg) records one (order, then row, or the row alone in paper) and
// says whether it was recorded. True when every leg was. A store error of the plan's write
// reaches the caller before anything is sent.
bool enter(const Db& db, Redis& r, OptionClass& o, std::vector<Leg>& legs, const std::function<bool(const Leg&)>& send);
// The same, each leg through the ordinary leg opening (family::open_leg).
bool enter(const Db& db, Redis& r, OptionClass& o, std::vector<Leg>& legs);

// The completion described above; true when the visit ends here (legs recorded now, or waiting
// for a settle, a session or a premium).
bool complete(const Db& db, Redis& r, OptionClass& o, PriceBook& prices);

// Reads the plans of the records that have not read theirs yet, in one query (on a failure each
// reads its own in complete()).
void read_ahead(const Db& db, const RecordList& list);

}  // namespace option_engine::entry
