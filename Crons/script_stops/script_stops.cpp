#include "Crons/script_stops/script_stops.h"

#include <algorithm>
#include <vector>

#include "core/py/py.h"

namespace script_stops {

namespace {

using core::Document;
using core::Value;

// One segment of a key: a field joined as stored, the token's text, or the text of `_id`.
enum class Seg { Text, Token, Dataid };
struct KeySeg {
  Seg kind;
  std::string_view field;
};

std::vector<KeySeg> layout(Family f, bool end_date) {
  switch (f) {
    case Family::Option:
      return {{Seg::Text, "MainSymbol"},
              {Seg::Text, "Targettype"},
              {Seg::Text, "STG"},
              {Seg::Text, "GroupN"},
              {Seg::Text, "Expirytype"}};
    case Family::Pattern:
      return {{Seg::Token, "Token"},
              {Seg::Text, "TradePattern"},
              end_date ? KeySeg{Seg::Text, "Pattern"} : KeySeg{Seg::Dataid, "_id"},
              {Seg::Text, "TimeFrame"}};
    case Family::NewScalping:
      return {{Seg::Token, "Token"}, {Seg::Text, "Targetselection"}, {Seg::Text, "GroupN"}};
    case Family::PatternOption:
      return {{Seg::Text, "MainSymbol"},   {Seg::Text, "Targettype"}, {Seg::Text, "STG"},      {Seg::Text, "GroupN"},
              {Seg::Text, "TradePattern"}, {Seg::Text, "Pattern"},    {Seg::Text, "TimeFrame"}};
    case Family::Marketwise:
      return {{Seg::Text, "MainSymbol"}, {Seg::Text, "Targettype"}, {Seg::Text, "GroupN"}};
    case Family::PremiumRotation:
      return {{Seg::Text, "MainSymbol"}, {Seg::Text, "GroupN"}};
    case Family::OldScalping:
      return {{Seg::Token, "Token"}, {Seg::Text, "ScalpType"}, {Seg::Text, "GroupN"}};
    case Family::Golden:
      return {{Seg::Text, "MainSymbol"}, {Seg::Text, "STG"}, {Seg::Text, "GroupN"}};
  }
  throw std::logic_error("unknown script family");
}

std::string key_of(Family f, const Document& doc, std::string_view user, bool end_date) {
  std::string key(user);
  for (const KeySeg& p : layout(f, end_date)) {
    key += '_';
    switch (p.kind) {
      case Seg::Text:
        key += text_part(doc, p.field);
        break;
      case Seg::Token:
        key += token_text(doc);
        break;
      case Seg::Dataid:
        key += dataid(doc);
        break;
    }
  }
  return key;
}

const Value& id_of(const Document& doc) {
  const Value* id = doc.get("_id");
  if (!id) throw BadDocument("the document has no _id");
  return *id;
}

}  // namespace

const FamilyInfo& info(Family f) {
  static const FamilyInfo table[] = {
      {"OptionScriptDetail", "Trading"},           {"PatternScriptDetail", "Trading"},
      {"NewScalpingScriptDetail", "Trading"},      {"PatternOptionScriptDetails", "Trading Status"},
      {"MarketwiseOptionScriptDetail", "Trading"}, {"PremiumRotationScriptDetail", "Trading"},
      {"ScalpingScriptDetail", "Trading"},         {"GoldenStretegyScriptDetail", "Trading"},
  };
  return table[static_cast<int>(f)];
}

std::string end_date_value(std::string_view date) { return core::py::to_literal(Document{{"SEDate", date}}); }

std::string text_part(const Document& doc, std::string_view field) {
  const Value* v = doc.get(field);
  if (!v) throw BadDocument("no " + std::string(field));
  if (!v->is_string()) throw BadDocument(std::string(field) + " is " + v->type_name() + ", not text");
  return v->as_string();
}

std::string token_text(const Document& doc) {
  const Value* v = doc.get("Token");
  if (!v) throw BadDocument("no Token");
  if (v->is_string() || v->is_number()) return core::py::str(*v);
  throw BadDocument(std::string("Token is ") + v->type_name() + ", not a number or text");
}

std::string dataid(const Document& doc) {
  const Value& id = id_of(doc);
  if (!id.is_object_id()) throw BadDocument(std::string("_id is ") + id.type_name() + ", not an ObjectId");
  return id.as_object_id().hex();
}

std::string script_key(Family f, const Document& doc, std::string_view user) { return key_of(f, doc, user, false); }

std::string end_date_key(Family f, const Document& doc, std::string_view user) { return key_of(f, doc, user, true); }

Document discontinue_entry(std::string_view user, std::string_view message, std::string_view initiated_by,
                           core::clock::TimePoint now) {
  return Document{{"Username", user},
                  {"Activity", "Discontinue Script"},
                  {"message", message},
                  {"System IP", ""},
                  {"Time", core::clock::datetime_text(core::clock::to_india(now))},
                  {"InitiatedBy", initiated_by}};
}

Document account_inactive_entry(std::string_view user, core::clock::TimePoint now) {
  return Document{{"Username", user},
                  {"Activity", "Account Inactive"},
                  {"message", "Service End Date Has Expired"},
                  {"System IP", ""},
                  {"Time", core::clock::datetime_text(core::clock::to_india(now))}};
}

core::mongo::UpdateResult stop_document(const core::mongo::Collection& coll, const Document& doc) {
  return coll.update_one(Document{{"_id", id_of(doc)}, {"DeleteSignal", false}},
                         Document{{"$set", Document{{"Trading", false}}}});
}

core::mongo::UpdateResult set_end_date(const core::mongo::Collection& coll, const Document& doc,
                                       std::string_view date) {
  return coll.update_one(Document{{"_id", id_of(doc)}, {"DeleteSignal", false}},
                         Document{{"$set", Document{{"SEDate", date}}}});
}

std::optional<std::string> calendar_day(const Value& v) {
  if (v.is_datetime()) return core::clock::iso_day_text(core::clock::from_naive_datetime(v.as_datetime()));
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.as_string();
  if (s.size() < 10 || (s.size() > 10 && s[10] != ' ' && s[10] != 'T')) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return std::nullopt;
  }
  try {
    core::clock::parse(std::string_view(s).substr(0, 10), core::clock::kIsoDayFormat);
  } catch (const core::clock::ParseError&) {
    return std::nullopt;  // no such day (2025-02-30)
  }
  return s.substr(0, 10);
}

std::string describe(std::string_view collection, const Document& doc) {
  const Value* id = doc.get("_id");
  std::string out(collection);
  if (!id) return out + " document without _id";
  return out + " _id " + core::py::str(*id);
}

}  // namespace script_stops
