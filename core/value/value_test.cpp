/*
 * Checks the BSON and JSON conversions, the Value and Document containers, and the size
 * calculation by round trips and exact comparison. Most BSON tests encode to a byte string, decode
 * it again and compare either the bytes or the resulting Document, while the corpus test takes its
 * bytes from hex text in JSON files. Readers are expected to throw BsonError on bad input, and
 * validate_bson must agree with from_bson about what is bad. The container tests pin down
 * equality, field order and the independence of copies.
 */
#include "core/value/value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {
namespace fs = std::filesystem;
using core::Document;
using core::Value;

// Each pair of hex digits becomes one byte, so "0500" gives the two bytes 5 and 0. The result may
// hold zero bytes, so callers pass its size() along and never treat it as a C string. A lone last
// digit is dropped.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The pointer borrows from s and is good only while s lives unchanged. That is why the tests keep
// canon, deg and raw in named strings rather than passing temporaries.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

fs::path corpus_dir() { return fs::path(CORVANE_SHARED_DIR) / "conformance" / "bson-corpus"; }

// Types the system keeps natively; the rest travel opaquely.
bool native_type(const std::string& t) {
  // The codes are compared as text against the corpus field bson_type, so case and the 0x prefix
  // matter: "0x0A" matches and "0x0a" does not. A file without that field yields an empty type and
  // counts as not native.
  static const std::set<std::string> kept = {"0x01", "0x02", "0x03", "0x04", "0x07",
                                             "0x08", "0x09", "0x0A", "0x10", "0x12"};
  return kept.count(t) > 0;
}

TEST(BsonCorpus, ValidCasesRoundTripAndDecodeErrorsAreRefused) {
  // The corpus lives in ../shared beside the checkout; a clone alone has none.
  if (!fs::is_directory(corpus_dir())) GTEST_SKIP() << "needs the folder " << corpus_dir().string();
  int valid = 0, refused = 0;
  for (auto& entry : fs::directory_iterator(corpus_dir())) {
    std::ifstream in(entry.path());
    auto j = nlohmann::json::parse(in);
    std::string type = j.value("bson_type", "");
    for (auto& c : j.value("valid", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      std::string canon = unhex(c["canonical_bson"]);
      Document d = core::from_bson(bytes(canon), canon.size());
      // Byte equality is asked of each valid case, whatever its type, so types carried opaquely
      // must come back unchanged too.
      EXPECT_EQ(core::to_bson_bytes(d), canon);
      EXPECT_NO_THROW(core::validate_bson(bytes(canon), canon.size()));
      // A degenerate encoding is readable but not in canonical form. Reading it and writing it
      // again must give the canonical bytes, which shows that the writer does not replay what was
      // read.
      if (native_type(type) && c.contains("degenerate_bson")) {
        std::string deg = unhex(c["degenerate_bson"]);
        EXPECT_EQ(core::to_bson_bytes(core::from_bson(bytes(deg), deg.size())), canon);
      }
      // The JSON form must lead to the same bytes as the binary form. Cases marked lossy are left
      // out because their JSON does not hold everything the bytes do.
      if (native_type(type) && !c.value("lossy", false)) {
        Document fj = core::from_json(c["canonical_extjson"].get<std::string>());
        EXPECT_EQ(core::to_bson_bytes(fj), canon);
      }
      ++valid;
    }
    for (auto& c : j.value("decodeErrors", nlohmann::json::array())) {
      SCOPED_TRACE(entry.path().filename().string() + ": " + c["description"].get<std::string>());
      std::string raw = unhex(c["bson"]);
      EXPECT_THROW(core::from_bson(bytes(raw), raw.size()), core::BsonError);
      // Checking alone refuses exactly what reading refuses, for the same reason.
      std::string read_error, check_error;
      // Both messages start empty, so two calls that failed to throw would compare equal. The
      // EXPECT_THROW before this is what makes the comparison meaningful.
      try {
        core::from_bson(bytes(raw), raw.size());
      } catch (const core::BsonError& e) {
        read_error = e.what();
      }
      try {
        core::validate_bson(bytes(raw), raw.size());
      } catch (const core::BsonError& e) {
        check_error = e.what();
      }
      EXPECT_EQ(check_error, read_error);
      ++refused;
    }
  }
  // An almost empty folder would pass the loops without testing anything. These floors make the
  // test fail when too few cases were found.
  EXPECT_GT(valid, 100);
  EXPECT_GT(refused, 30);
}

TEST(Value, KeepsNumericKindsApart) {
  // Equality looks at the stored kind as well as the number, so 1 as int32, 1 as int64 and 1.0 are
  // different values.
  EXPECT_NE(Value(int32_t{1}), Value(int64_t{1}));
  EXPECT_NE(Value(int32_t{1}), Value(1.0));
  // Doubles do not follow the usual == here: the two zeros differ although 0.0 == -0.0, and NaN
  // equals NaN although IEEE comparison says otherwise. A round trip can thus be checked with
  // plain equality.
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(int64_t{7}).number(), 7.0);
  // integer() drops the fraction instead of rounding, so 7.9 gives 7. A string is never parsed as
  // a number, even when it holds only digits.
  EXPECT_EQ(Value(7.9).integer(), 7);
  EXPECT_THROW(Value("7").number(), std::invalid_argument);
}

TEST(Document, SetKeepsPositionAndOrderMatters) {
  Document d{{"a", int32_t{1}}, {"b", "x"}};
  // Setting an existing name replaces the value where it stands, even with another kind, and a new
  // name goes to the end. After both calls the order is a, b, c.
  d.set("a", 2.5).set("c", nullptr);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.fields()[0].first, "a");
  EXPECT_EQ(d.at("a"), Value(2.5));
  EXPECT_EQ(d.fields()[2].first, "c");
  EXPECT_THROW(d.at("zz"), std::out_of_range);
  // Same names and values in another order make a different document, as they would encode to
  // different bytes.
  Document x{{"x", int32_t{1}}, {"y", int32_t{2}}}, y{{"y", int32_t{2}}, {"x", int32_t{1}}};
  EXPECT_FALSE(x == y);
}

TEST(Document, BsonRoundTripOfEveryNativeType) {
  auto oid = core::ObjectId::generate();
  // Empty containers are included on purpose, both as the last array element and as a nested
  // document. 1 << 40 does not fit in 32 bits, so a narrowed int64 would show.
  Document d{{"_id", oid},
             {"i", int32_t{-5}},
             {"l", int64_t{1} << 40},
             {"d", 25000.0},
             {"s", "Lot Size"},
             {"b", false},
             {"n", nullptr},
             {"t", core::DateTime{1700000000123}},
             {"a", core::Array{Value(int32_t{1}), Value("two"), Value(core::Array{})}},
             {"o", Document{{"Price", 101.35}, {"nested", Document{}}}}};
  auto back = core::from_bson(core::to_bson(d).get());
  EXPECT_EQ(back, d);
  EXPECT_EQ(back.at("_id").as_object_id().hex(), oid.hex());
  EXPECT_EQ(core::ObjectId::from_hex(oid.hex()), oid);
  EXPECT_THROW(core::ObjectId::from_hex("xyz"), std::invalid_argument);
}

TEST(Json, InvalidTextIsRefused) {
  EXPECT_THROW(core::from_json("{not json"), core::BsonError);
  // The $numberLong wrapper must give an int64. Since equality keeps the kinds apart, an int32 5
  // would fail here.
  EXPECT_EQ(core::from_json(R"({"a": {"$numberLong": "5"}})").at("a"), Value(int64_t{5}));
}

}  // namespace

namespace {
// A document nested `levels` deep: {"a": {"a": ... {}}}.
std::string nested_bytes(int levels) {
  // Built from the inside out: each pass wraps the current document in a new one. Zero levels give
  // {} and two give {"a": {"a": {}}}. Moving d hands the whole chain over at each step.
  core::Document d;
  for (int i = 0; i < levels; ++i) {
    core::Document outer;
    outer.append("a", std::move(d));
    d = std::move(outer);
  }
  return core::to_bson_bytes(d);
}

TEST(BsonDepth, DeepDocumentsAreReadUpToTheLimitAndRefusedBeyond) {
  // The two depths bracket the limit without fixing it: 999 levels must pass and 1500 must fail,
  // for reading and for checking alike. Moving the limit outside that span means changing this
  // test.
  std::string ok = nested_bytes(999), deep = nested_bytes(1500);
  EXPECT_NO_THROW(core::from_bson(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
  EXPECT_THROW(core::from_bson(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()), core::BsonError);
  EXPECT_NO_THROW(core::validate_bson(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
  EXPECT_THROW(core::validate_bson(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()), core::BsonError);
}
}  // namespace

namespace {
// Copies share arrays and sub-documents; a write through one copy is never seen by another,
// however deep it is or whichever copy writes.
TEST(SharedValues, WritesThroughOneCopyLeaveTheOthersAlone) {
  Value a(core::Array{Value(int32_t{1}), Value(core::Document{{"x", int32_t{2}}})});
  Value b = a;
  b.as_array().push_back(Value("more"));
  // This write goes two levels down. Separating only the outer array would not be enough, because
  // the document inside it could still be shared with a.
  b.as_array()[1].as_document().set("x", int32_t{3});
  ASSERT_EQ(a.as_array().size(), 2u);
  EXPECT_EQ(a.as_array()[1].as_document().at("x"), Value(int32_t{2}));
  EXPECT_EQ(b.as_array()[1].as_document().at("x"), Value(int32_t{3}));

  core::Document d{{"sub", core::Document{{"y", int32_t{1}}}}};
  core::Document e = d;
  d.get("sub")->as_document().set("y", int32_t{9});  // the original writes, the copy keeps
  EXPECT_EQ(e.at("sub").as_document().at("y"), Value(int32_t{1}));
  EXPECT_EQ(d.at("sub").as_document().at("y"), Value(int32_t{9}));

  EXPECT_EQ(Value(core::Array{Value(1.5)}), Value(core::Array{Value(1.5)}));  // equal, not shared
  // Comparing containers applies the same strict rule to their elements, so the sign of a zero
  // counts inside an array as well.
  EXPECT_NE(Value(core::Array{Value(0.0)}), Value(core::Array{Value(-0.0)}));
}

TEST(SharedValues, AMovedFromValueReadsAsEmptyAndCanBeWritten) {
  Value a(core::Array{Value(int32_t{1})});
  Value b = std::move(a);
  ASSERT_TRUE(a.is_array());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_TRUE(a.as_array().empty());
  // Writing to the emptied value must give it an array of its own. b, which took over the old
  // contents, still has its single element 1.
  a.as_array().push_back(Value(int32_t{2}));
  EXPECT_EQ(a.as_array().size(), 1u);
  EXPECT_EQ(b.as_array().size(), 1u);
  EXPECT_EQ(b.as_array()[0], Value(int32_t{1}));
}
}  // namespace

namespace {
TEST(Bson, SomeFieldsParseAsTheWholeDocumentLessTheOthers) {
  // Duplicate names, nested values and names that differ only inside must come out exactly as
  // from_bson gives them, in document order.
  Document d;
  // append adds a second "ab" where set would replace the first. "axb" shares its first and last
  // letters with "ab", and the two long names differ only in length, so a shortcut in name
  // matching would pick wrong fields.
  d.append("ab", Value("x"));
  d.append("a", Value(Document{{"b", Value(int32_t{1})}}));
  d.append("ba", Value(core::Array{Value(1.5), Value("t")}));
  d.append("ab", Value(int64_t{7}));
  d.append("axb", Value(nullptr));
  const std::string long1(70, 'l'), long2(80, 'l');
  d.append(long1, Value(int32_t{70}));
  d.append(long2, Value(int32_t{80}));
  const std::string b = core::to_bson_bytes(d);
  // The sets include an empty one, names that do not occur ("zz" and ninety l's) and orders unlike
  // the document's. Asking for axb, ab, zz must give ab "x", ab 7, axb null.
  const std::vector<std::vector<std::string>> sets = {{},
                                                      {"ab"},
                                                      {"a", "ba"},
                                                      {"axb", "ab", "zz"},
                                                      {"ab", "a", "ba", "axb"},
                                                      {long2},
                                                      {long1, "a"},
                                                      {std::string(90, 'l'), "ba"}};
  for (const auto& fields : sets) {
    // The expected result comes from a full parse filtered by name, so the partial reader is
    // measured against from_bson itself.
    Document want = core::from_bson(bytes(b), b.size());
    Document kept;
    for (const auto& [k, v] : want)
      if (std::find(fields.begin(), fields.end(), k) != fields.end()) kept.append(k, v);
    EXPECT_EQ(core::to_canonical_json(core::from_checked_bson_fields(bytes(b), b.size(), fields)),
              core::to_canonical_json(kept));
  }
}
}  // namespace

namespace {
TEST(Bson, SizeWithoutEncodingIsTheEncodedLength) {
  core::Document nested{
      {"x", Value(core::Array{Value(1.5), Value(core::Document{{"y", Value("t")}}), Value(nullptr)})}};
  // BSON stores array positions as decimal names, so 120 elements cover one, two and three digits:
  // 10 + 180 + 60 = 250 bytes of digits. With 10 further bytes per int64 element and 5 for the
  // frame, this array takes 1455 bytes.
  core::Array many(120);
  for (size_t i = 0; i < many.size(); ++i) many[i] = Value(static_cast<int64_t>(i));
  // The empty document is the smallest case, 5 bytes for the length and the terminator. The last
  // one is built from JSON to bring in types that have no native kind here.
  const std::vector<Document> docs = {
      Document{},
      Document{{"a", Value(int32_t{1})}, {"bb", Value(int64_t{2})}, {"c", Value(true)}, {"d", Value(nullptr)}},
      Document{{"s", Value("text")},
               {"e", Value("")},
               {"o", Value(core::ObjectId::generate())},
               {"t", Value(core::DateTime{5})}},
      Document{{"n", Value(nested)}, {"many", Value(many)}, {"f", Value(-0.0)}},
      core::from_json(
          R"({"r": {"$regularExpression": {"pattern": "a.c", "options": "i"}}, "b": {"$binary": {"base64": "AAEC", "subType": "00"}}, "m": {"$minKey": 1}, "dec": {"$numberDecimal": "1.5"}, "ts": {"$timestamp": {"t": 1, "i": 2}}})"),
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(core::to_canonical_json(d));
    auto n = core::bson_size(d);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, core::to_bson_bytes(d).size());
  }
  // A BSON field name ends at its first zero byte, so a name containing one cannot be encoded and
  // there is no size to report. The explicit length 3 keeps the zero inside the string.
  EXPECT_FALSE(core::bson_size(Document{{std::string("a\0b", 3), Value(int32_t{1})}}));
}
}  // namespace
