// The month's offer cycle.
#include <cctype>

#include "Crons/wallet_debit/billing.h"

namespace wallet_debit {

using core::Document;
using core::Value;

namespace {

// "^" and the text with every character that is not a letter or digit escaped.
std::string prefix_pattern(const std::string& text) {
  std::string p = "^";
  for (char c : text) {
    // The cast matters because isalnum is undefined for negative char values. Escaping makes a dot
    // match only itself: "2026.12" becomes "^2026\.12".
    if (!std::isalnum(static_cast<unsigned char>(c))) p += '\\';
    p += c;
  }
  return p;
}

// A document without the field adds nothing, while a field that holds no number throws BadValue
// and so ends the whole cycle. The total stays whole until a double joins it.
Num sum_of(const std::vector<Document>& docs, const char* field) {
  Num total(int64_t{0});
  for (const Document& d : docs)
    if (const Value* v = d.get(field)) total = total + Num::of(*v, field);
  return total;
}

const Value& offer_field(const Document& offer, const char* field) {
  const Value* v = offer.get(field);
  if (!v) throw BadValue(std::string("the latest offer has no ") + field);
  return *v;
}

}  // namespace

int offer_cycle(const core::mongo::Database& db, const RunTimes& t, std::ostream& err) {
  core::mongo::FindOptions newest;
  // Descending _id with find_one picks the offer with the highest _id.
  newest.sort = Document{{"_id", -1}};
  auto offer = db.collection("AdminOfferDetails").find_one({}, newest);
  if (!offer) return 0;
  try {
    const Value& duration = offer_field(*offer, "Durtion");
    const Value& price_v = offer_field(*offer, "Price");
    const Value& offer_v = offer_field(*offer, "OfferPrice");
    Num target_price = Num::of(price_v, "the offer's Price");
    Num offer_price = Num::of(offer_v, "the offer's OfferPrice");
    const Num zero(int64_t{0});
    // With a price of 0 or less the stages would never use up the credit.
    if (!(target_price > zero && offer_price > zero))
      throw BadValue("the offer's Price and OfferPrice must both be above 0");

    const std::string month = t.month();
    auto credits = db.collection("CreditManagment")
                       .find(Document{{"ServiceStartDate", Document{{"$regex", prefix_pattern(month)}}}});
    const auto stages_coll = db.collection("OfferCompleted");
    auto stages = stages_coll.find(Document{{"Month", month}});
    // What is left is worked out from stored rows on each run, so stages already written, also by
    // a run that stopped halfway, are not paid for twice.
    Num remaining = sum_of(credits, "Credit Use") - sum_of(stages, "CreditUsed");
    // The cycle goes on after the month's last stage: an owed "Offer" is not skipped.
    bool target_due = true;
    if (!stages.empty()) {
      const Value* last = stages.back().get("Stage");
      target_due = !(last && *last == Value("Target"));
    }
    for (;;) {
      const Num& price = target_due ? target_price : offer_price;
      // Stops at the first stage the credit cannot pay, even if the other stage is cheaper. With
      // 25 left, a target price of 10 and an offer price of 5: Target leaves 15, Offer 10, Target
      // 0, then the loop ends with three rows written.
      if (!(remaining >= price)) break;
      std::string at = core::clock::format(core::clock::india_now(), "%Y-%m-%d %H:%M:%S");
      // The price goes in as the stored value, not as the Num, so the row keeps the kind of number
      // the offer has.
      stages_coll.insert_one(stage_row(target_due, target_due ? price_v : offer_v, duration, at, month));
      remaining = remaining - price;
      target_due = !target_due;
    }
    return 0;
  } catch (const BadValue& e) {
    err << kProgram << ": offer cycle not run: " << e.what() << std::endl;
    // run() adds this to its count of missed things, so a cycle that cannot run counts as one.
    return 1;
  }
}

}  // namespace wallet_debit
