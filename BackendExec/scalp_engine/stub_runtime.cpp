// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

// Two overloads differ only in the token's type, a stored value or text. Both throw the same
// message, so the log text alone does not tell which one was called.
Prices checkprice(const core::Value& Token, const Collection& CPriceColl) {
  throw std::logic_error("scalp_engine: checkprice is not built yet");
}

Prices checkprice(const std::string& Token, const Collection& CPriceColl) {
  throw std::logic_error("scalp_engine: checkprice is not built yet");
}

void sleeptime() {
  throw std::logic_error("scalp_engine: sleeptime is not built yet");
}

std::string script_key(const Newscalpclass& ObjNS) {
  throw std::logic_error("scalp_engine: script_key is not built yet");
}

// The ladder tests call this inside the argument list of order_args, so its exception surfaces
// before order_args is entered.
BrokerSession Broradisdata(Redis& r, const Newscalpclass& ObjNS) {
  throw std::logic_error("scalp_engine: Broradisdata is not built yet");
}

void newscriptinit(Redis& r, RecordList& AObjNS, const std::string& CKeys) {
  throw std::logic_error("scalp_engine: newscriptinit is not built yet");
}

void DataUpdateReadScalp(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                         double AskPrice, RecordList* AObjNS) {
  throw std::logic_error("scalp_engine: DataUpdateReadScalp is not built yet");
}

// Returns a reference, so whatever it refers to must outlive the call.
const LoopInfo& loop_info(Loop l) {
  throw std::logic_error("scalp_engine: loop_info is not built yet");
}

void worker_pass(Loop l, const Db& db, Redis& r, RecordList& AObjNS, const Collection& CPriceColl,
                 LoopState& state) {
  throw std::logic_error("scalp_engine: worker_pass is not built yet");
}

// Takes the database handles and the shared_ptr by value, so the call holds its own share of the
// record list, while Redis stays a reference that must outlive it. Run directly as a std::thread
// function, an exception that escapes ends the process through std::terminate; the four loops
// after it have the same signature and the same outcome.
void SinglePrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  throw std::logic_error("scalp_engine: SinglePrice is not built yet");
}

void FixTargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  throw std::logic_error("scalp_engine: FixTargetPrice is not built yet");
}

void AvgTargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  throw std::logic_error("scalp_engine: AvgTargetPrice is not built yet");
}

void EntrywisetargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  throw std::logic_error("scalp_engine: EntrywisetargetPrice is not built yet");
}

void EntrywiseslPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  throw std::logic_error("scalp_engine: EntrywiseslPrice is not built yet");
}

// Defined out of line as a const member; asking a session whether it is missing throws instead of
// answering.
bool BrokerSession::missing() const {
  throw std::logic_error("scalp_engine: BrokerSession::missing is not built yet");
}

}  // namespace scalp_engine
