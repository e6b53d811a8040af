// The intake of pattern scripts announced in Redis.
#include "BackendExec/pattern_engine/testing/runtime_fixture.h"

namespace pattern_test {
namespace {

using core::Document;
using core::Value;
using namespace pattern_engine;

// Tests put announcements into Redis with announced(), run the intake through take(), and judge it
// by the records in the list and the keys left behind. An announcement has two halves, the value
// in Redis and the script in PatternScriptDetail, and a record appears only when both fit. The
// list belongs to the test and carries over between calls of take(), which is how a second pass
// meets a script already served.
class IntakeTest : public RuntimeTest {
 protected:
  // The announced form of a script ("_id" as text); the script is stored as the front end does.
  Document announced(const std::string& id = kId) {
    // Inserts only when the id is absent: a test may announce one script twice, and a second
    // insert would fail on the unique _id.
    if (!coll("PatternScriptDetail").find_one(Document{{"_id", core::ObjectId::from_hex(id)}}))
      coll("PatternScriptDetail").insert_one(pattern_doc(id));
    return with(pattern_doc(id), "_id", Value(id));
  }
  void take(RecordList& list, const std::string& pattern = "ASPAD_*") {
    newscriptinit_optimized(db_, r_, list, get_keys_using_scan(r_, pattern));
  }
  static std::string id_of(int i) {
    // The prefix has 10 characters and the number is padded to 14, which gives the 24 hex digits
    // of an ObjectId plus the terminating NUL: i = 7 becomes 65a0c0ffee00000000000007.
    char buf[25];
    std::snprintf(buf, sizeof buf, "65a0c0ffee%014d", i);
    return buf;
  }
};

TEST_F(IntakeTest, BothValueFormsBecomeRecords) {
  r_.set("ASPAD_a", core::py::to_literal(Value(announced(id_of(1)))));  // True/False/None form
  r_.set("ASPAD_b", core::py::json_dumps(Value(announced(id_of(2)))));  // true/false form
  RecordList list;
  take(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(core::py::truthy(list[0]->Trading));
  EXPECT_EQ(r_.scan("ASPAD_*").size(), 0u);
  EXPECT_EQ(list[0]->TRColl.name(), "26000CandlestickPatternTradeReport");
}

TEST_F(IntakeTest, TwoHundredFiftyKeysInThreeBatches) {
  for (int i = 0; i < 250; ++i) r_.set("ASPAD_k" + std::to_string(i), core::py::to_literal(Value(announced(id_of(i)))));
  RecordList list;
  // Reset after the keys are written, so the counts below belong to the intake alone.
  reset_stats();
  testing::internal::CaptureStdout();
  take(list);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(list.size(), 250u);
  EXPECT_EQ(r_.scan("ASPAD_*").size(), 0u);
  // One GET and one DEL for each key: a batch groups keys but does not merge them into a multi-key
  // command.
  EXPECT_EQ(calls("get"), 250);
  EXPECT_EQ(calls("del"), 250);
  for (const char* line : {"Added 100 pattern objects", "Added 50 pattern objects", "Deleted 50/50 keys"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  size_t hundreds = 0;
  // Resuming one character past the last hit counts every occurrence; 250 keys split into 100, 100
  // and 50, so the full-batch line must appear exactly twice.
  for (size_t at = 0; (at = out.find("Deleted 100/100 keys", at)) != std::string::npos; ++at) ++hundreds;
  EXPECT_EQ(hundreds, 2u);
}

TEST_F(IntakeTest, ValuesThatCanNeverApplyAreDroppedAndTheOthersTakenIn) {
  // Each value must lose its key without yielding a record. The rows also prepare the store while
  // the array is built: announced() inserts a complete script, whereas the "not stored" row
  // bypasses it and leaves nothing to find.
  const std::pair<const char*, std::string> bad[] = {
      {"blank", "   "},
      {"neither form", "{'_id': ObjectId('65a0c0ffee00000000000001')}"},
      {"a list", "[1, 2]"},
      {"no Token", core::py::to_literal(Value([this] {
         // Only the announced copy loses the field; the stored script stays complete, so the
         // announcement itself is what fails.
         Document d = announced(id_of(3));
         d.erase("Token");
         return d;
       }()))},
      {"Token not a number", core::py::to_literal(Value(with(announced(id_of(4)), "Token", Value("26000; x"))))},
      {"Username not text",
       core::py::to_literal(Value(with(announced(id_of(5)), "Username", Value(Document{{"$ne", 1}}))))},
      {"no _id", core::py::to_literal(Value([this] {
         Document d = announced();
         d.erase("_id");
         return d;
       }()))},
      {"stored without TaskTime", core::py::to_literal(Value([this] {
         // Stored before announced() runs, which then finds the id and does not insert a complete
         // script over it.
         Document stored = pattern_doc(id_of(6));
         stored.erase("TaskTime");
         coll("PatternScriptDetail").insert_one(stored);
         return announced(id_of(6));
       }()))},
      {"not stored", core::py::to_literal(Value(with(pattern_doc(id_of(8)), "_id", Value(id_of(8)))))},
      {"another user's script", core::py::to_literal(Value(with(announced(id_of(9)), "Username", Value("ravi"))))},
  };
  for (const auto& [name, value] : bad) r_.set(std::string("ASPAD_bad_") + name, value);
  r_.set("ASPAD_good", core::py::to_literal(Value(announced(id_of(7)))));
  r_.hset("ASPAD_hash", "f", "v");  // another type: skipped, not an announcement
  RecordList list;
  take(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(core::py::str(list[0]->Dataid), id_of(7));
  for (const auto& [name, value] : bad) EXPECT_FALSE(r_.exists(std::string("ASPAD_bad_") + name)) << name;
  EXPECT_TRUE(r_.exists("ASPAD_hash"));
}

TEST_F(IntakeTest, AStoreErrorKeepsTheKeyForTheNextPass) {
  r_.set("ASPAD_a", core::py::to_literal(Value(announced())));
  RecordList list;
  // Armed for a single aggregate, so the first pass fails and the second can succeed with the same
  // key.
  fail_store("aggregate", 1);
  take(list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(r_.exists("ASPAD_a"));
  take(list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(r_.exists("ASPAD_a"));
}

TEST_F(IntakeTest, AScriptAlreadyServedAddsNoSecondRecord) {
  RecordList list;
  r_.set("ASPAD_a", core::py::to_literal(Value(announced())));
  // Two keys for one script in the same pass; the later ASPAD_c repeats it in the other value form
  // against a list that already holds it.
  r_.set("ASPAD_b", core::py::to_literal(Value(announced())));
  take(list);
  EXPECT_EQ(list.size(), 1u);
  r_.set("ASPAD_c", core::py::json_dumps(Value(announced())));
  take(list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(r_.scan("ASPAD_*").size(), 0u);
}

TEST_F(IntakeTest, AFailedDeleteKeepsTheRecordAndAddsNoSecondOne) {
  r_.set("ASPAD_a", core::py::to_literal(Value(announced())));
  RecordList list;
  r_.command({"ACL", "SETUSER", "default", "-del"});
  take(list);
  // The permission is a server setting that outlives the pass, and the next pass needs DEL to
  // clear the key.
  r_.command({"ACL", "SETUSER", "default", "+del"});
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(r_.exists("ASPAD_a"));
  // The next pass finds the script served and only deletes the key.
  take(list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(r_.exists("ASPAD_a"));
}

TEST_F(IntakeTest, AKeyNameThatIsNotUtf8IsSkipped) {
  // The bytes ff and fe cannot occur in valid UTF-8.
  const std::string odd = std::string("ASPAD_\xff\xfe");
  r_.set(odd, core::py::to_literal(Value(announced(id_of(1)))));
  r_.set("ASPAD_ok", core::py::to_literal(Value(announced(id_of(2)))));
  RecordList list;
  take(list);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(r_.exists(odd));
}

TEST_F(IntakeTest, NoKeysNoCommands) {
  RecordList list;
  reset_stats();
  newscriptinit_optimized(db_, r_, list, {});
  EXPECT_EQ(calls("get"), 0);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace pattern_test
