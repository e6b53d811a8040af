#pragma once
// The strike rules as tables of rows. A row is taken by its link:
//   Always     every time;
//   If         when STG contains one of its words (whatever came before);
//   ElseIf     only when no step of its chain (the If above and the ElseIfs between) was taken;
//   Inside     only when its step (the last Always/If/ElseIf above) was taken, then by its words
//              (no words: always);
//   Otherwise  when its step was taken and the Inside row directly above it was not.
// Rows run top to bottom and a later row overwrites what an earlier one wrote.
#include <functional>
#include <string_view>
#include <vector>

#include "BackendExec/option_engine/strikes.h"
#include "BackendExec/option_engine/util.h"

namespace option_engine::strikes {

enum class Link { Always, If, ElseIf, Inside, Otherwise };

// A rule's working values besides its input.
struct RuleCtx {
  RuleInput& in;
  double CEStr = 0, PEStr = 0;
  double CEPrice = 0, PEPrice = 0, ADDCEPE = 0;

  OptionClass& o() { return in.o; }
  Num ATM() const { return Num(in.ATMStrike); }
  Num Spread() const { return Num(in.o.Spread); }
  Num DepthofStrike() const { return Num(in.o.DepthofStrike); }
  Num DeepStrike() const { return number(in.o.DeepStrike, "DeepStrike"); }
  Num MDS() const { return number(in.MDS, "MDS"); }
  Num HDS() const { return number(in.HDS, "HDS"); }
  bool has(std::string_view word) const { return util::contains(in.o.STG, word); }
};

struct Row {
  const char* step;  // as the rule's table numbers it
  Link link;
  std::vector<std::string_view> words;  // any of them; none: no test
  std::function<void(RuleCtx&)> writes;
};

inline void run_rows(const std::vector<Row>& rows, RuleCtx& c) {
  auto matches = [&](const Row& r) {
    if (r.words.empty()) return true;
    for (auto w : r.words)
      if (c.has(w)) return true;
    return false;
  };
  bool step = false, chain = false, inner = false;
  for (const Row& r : rows) {
    bool run = false;
    switch (r.link) {
      case Link::Always:
        step = run = true;
        break;
      case Link::If:
        step = chain = run = matches(r);
        break;
      case Link::ElseIf:
        step = run = !chain && matches(r);
        chain = chain || step;
        break;
      case Link::Inside:
        run = inner = step && matches(r);
        break;
      case Link::Otherwise:
        run = step && !inner;
        break;
    }
    if (run && r.writes) r.writes(c);
  }
}

// Record writes of the rows.
inline void set(core::Value& slot, const Num& n) { slot = n.value(); }

}  // namespace option_engine::strikes
