/*
 * Checks store_links in two settings. The StoreLinks tests run in this process against servers
 * that a global environment starts once, and they share both the cached connection handles and the
 * process environment, so a test that changes a variable can affect later ones. The StoreLinksInit
 * tests start a separate program for each run with a chosen set of variables, then judge it by
 * exit status and last output line. That split lets start-up failures be tried again and again
 * without disturbing the handles used here.
 */
#include "utils/store_links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/testing/testing.h"

namespace {

namespace fs = std::filesystem;

// Credentials that need escaping in a connection string, UTF-8 included.
const std::string kUser = "tr:@/%+ der x";
// The literal "%2B" tests for double decoding: escaping turns "%2B+" into "%252B%2B", which
// decodes once to the original text. Left unescaped, it would decode to "++" and the login would
// fail.
const std::string kPassword = "p@ss:w/rd%2B+ 1 \xc3\xa9";
// Given both to the remote server and to REDIS_PASSWORD_REMOTE, so the two must stay equal.
const std::string kRemotePassword = "remote-Secret";

// The servers this process's store_links talks to, and the environment naming them, all set
// before the first getter runs.
struct Stores : ::testing::Environment {
  // Null when the server could not start; docstore_error then holds the reason.
  std::unique_ptr<testing_support::DocstoreServer> docstore;
  std::unique_ptr<testing_support::RedisServer> local, remote;
  std::string docstore_error;

  // Existing variables are overwritten, so values inherited from the shell have no effect. The
  // remote Redis port is stored with a space on each side, so using that client also covers
  // trimming of integer settings.
  void SetUp() override {
    local = std::make_unique<testing_support::RedisServer>();
    remote = std::make_unique<testing_support::RedisServer>(kRemotePassword);
    int mongo_port = 0;
    try {
      // Only a docstore failure is caught. The Redis servers are created outside the try block, so
      // their exceptions leave SetUp.
      docstore = std::make_unique<testing_support::DocstoreServer>(
          testing_support::DocstoreServer::Options{{{kUser, kPassword}}, {"--sync=never"}});
      mongo_port = docstore->port();
    } catch (const std::exception& e) {
      docstore_error = e.what();
      // A usable port number keeps the connection string valid, so tests that only build handles
      // can still run without a docstore.
      mongo_port = testing_support::free_port();
    }
    ::setenv("MONGO_USERNAME", kUser.c_str(), 1);
    ::setenv("MONGO_PASSWORD", kPassword.c_str(), 1);
    ::setenv("MONGO_HOST", "127.0.0.1", 1);
    ::setenv("MONGO_PORT", std::to_string(mongo_port).c_str(), 1);
    ::setenv("MONGO_DB_TRADE", "Trade", 1);
    ::setenv("MONGO_DB_PATTERN", "Pattern", 1);
    ::setenv("MONGO_DB_LIVE", "Live", 1);
    ::setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
    ::setenv("REDIS_PORT_LOCAL", std::to_string(local->port()).c_str(), 1);
    ::setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
    ::setenv("REDIS_PORT_REMOTE", (" " + std::to_string(remote->port()) + " ").c_str(), 1);
    ::setenv("REDIS_PASSWORD_REMOTE", kRemotePassword.c_str(), 1);
  }
  // Stops the servers as soon as the tests end. Left to the destructor, this would wait until
  // googletest frees its environments during static destruction.
  void TearDown() override {
    docstore.reset();
    local.reset();
    remote.reset();
  }
};
// Registered during static initialisation, before the tests run. googletest owns the object, so
// this pointer must not be deleted.
Stores* stores = static_cast<Stores*>(::testing::AddGlobalTestEnvironment(new Stores));

TEST(StoreLinks, SharedHandlesAreTheSameInEveryThread) {
  // Sets of addresses: eight inserts that leave one element mean every thread saw the same object.
  std::set<const void*> dbs, redis;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The getters are called before the lock is taken, so threads can race inside them; the
      // mutex guards only the two sets.
      const void* d = &store_links::Get_Mongo_Conn();
      const void* r = &store_links::Get_Redis_Conn();
      std::lock_guard lock(mu);
      dbs.insert(d);
      redis.insert(r);
    });
  }
  // Joining first makes it fine to read the sets below without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(dbs.size(), 1u);
  EXPECT_EQ(redis.size(), 1u);
  EXPECT_EQ(&store_links::Get_Pattern_conn(), &store_links::Get_Pattern_conn());
  EXPECT_EQ(&store_links::Get_Redis_dbConn(), &store_links::Get_Redis_dbConn());
  EXPECT_NE(&store_links::Get_Redis_dbConn(), &store_links::Get_Redis_Conn());

  auto& db = store_links::Get_Mongo_Conn();
  EXPECT_EQ(db.name(), "Trade");
  EXPECT_EQ(store_links::Get_Pattern_conn().name(), "Pattern");
  // db and the live handles share `client`; Pdb has a client of its own.
  auto live1 = store_links::Get_Mongo_Conn_Live();
  auto live2 = store_links::Get_Mongo_Conn_Live();
  EXPECT_EQ(live1.client(), db.client());
  EXPECT_EQ(live2.client(), db.client());
  EXPECT_FALSE(store_links::Get_Pattern_conn().client() == db.client());
}

// MONGO_DB_LIVE is put back to "Live" after the missing case, because a later test calls
// Get_Mongo_Conn_Live, which throws when it is unset.
TEST(StoreLinks, LiveDatabaseNamesAreReadAtEachCall) {
  ::setenv("MONGO_DB_LIVE", "LiveA", 1);
  EXPECT_EQ(store_links::Get_Mongo_Conn_Live().name(), "LiveA");
  ::setenv("MONGO_DB_LIVE", "LiveB", 1);
  EXPECT_EQ(store_links::Get_Mongo_Conn_Live().name(), "LiveB");
  ::unsetenv("MONGO_DB_LIVE");
  EXPECT_THROW(store_links::Get_Mongo_Conn_Live(), store_links::SettingError);
  ::setenv("MONGO_DB_LIVE", "Live", 1);

  ::unsetenv("MONGO_DB_LIVEAD");
  EXPECT_THROW(store_links::Get_Mongo_Conn_LiveAD(), store_links::SettingError);
  ::setenv("MONGO_DB_LIVEAD", "LiveAD", 1);
  EXPECT_EQ(store_links::Get_Mongo_Conn_LiveAD().name(), "LiveAD");
  EXPECT_EQ(store_links::Get_Mongo_Conn_LiveAD().client(), store_links::Get_Mongo_Conn().client());
}

TEST(StoreLinks, AllowedOrigins) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  };
  // The fifth case splits at its commas into four pieces; trimming leaves two origins and two
  // blanks, and the blanks are dropped. Order and duplicates are kept, and "*" in a list does not
  // replace the other entries.
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"*", {"*"}},
      {"  *  ", {"*"}},
      {" https://a.example ,  https://b.example,   ,", {"https://a.example", "https://b.example"}},
      {"https://a.example,*,https://a.example", {"https://a.example", "*", "https://a.example"}},
      {",,", {}},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("CORS_ORIGINS", c.value, 1);
    else ::unsetenv("CORS_ORIGINS");
    EXPECT_EQ(store_links::get_allowed_origins(), c.want) << (c.value ? c.value : "<unset>");
  }
}

TEST(StoreLinks, SmtpSettings) {
  // Clears inherited values so that the first read shows the defaults.
  for (const char* n : {"SMTP_Url", "SMTP_Email", "SMTP_CC", "SMTP_Password", "SMTP_PORT", "SMTP_URL"}) ::unsetenv(n);
  auto s = store_links::SMTP_config();
  EXPECT_EQ(s.SMTP_URL, std::nullopt);
  EXPECT_EQ(s.SMTP_EMAIL, std::nullopt);
  EXPECT_EQ(s.SMTP_CC, std::nullopt);
  EXPECT_EQ(s.SMTP_PASSWORD, std::nullopt);
  EXPECT_EQ(s.SMTP_PORT, 465);

  // The settings' own spellings fill the record's entries; an upper-case SMTP_URL does not.
  ::setenv("SMTP_URL", "wrong.example", 1);
  ::setenv("SMTP_Url", "smtp.example", 1);
  ::setenv("SMTP_Email", "alerts@example", 1);
  ::setenv("SMTP_CC", "", 1);
  ::setenv("SMTP_Password", "pw", 1);
  ::setenv("SMTP_PORT", " 587 ", 1);
  s = store_links::SMTP_config();
  EXPECT_EQ(s.SMTP_URL, "smtp.example");
  EXPECT_EQ(s.SMTP_EMAIL, "alerts@example");
  // A variable set to nothing counts as present here, unlike the unset case above, which gives
  // nullopt.
  EXPECT_EQ(s.SMTP_CC, "");
  EXPECT_EQ(s.SMTP_PASSWORD, "pw");
  EXPECT_EQ(s.SMTP_PORT, 587);

  // An empty port is an error and does not fall back to 465. Outer spaces are accepted, as in "
  // 587 ", but inner ones are not.
  for (const char* bad : {"", "abc", "58 7", "587.0", "1_000"}) {
    ::setenv("SMTP_PORT", bad, 1);
    EXPECT_THROW(store_links::SMTP_config(), store_links::SettingError) << "'" << bad << "'";
  }
  ::setenv("SMTP_PORT", "-25", 1);
  EXPECT_EQ(store_links::SMTP_config().SMTP_PORT, -25);
  ::unsetenv("SMTP_PORT");
  ::unsetenv("SMTP_URL");
}

TEST(StoreLinks, CredentialEscapingAndIntegers) {
  EXPECT_EQ(store_links::escape_credential("Az09_.-~"), "Az09_.-~");
  // A space becomes %20, not "+", and a real "+" is escaped as well, so the two cannot be
  // confused.
  EXPECT_EQ(store_links::escape_credential(":@/%+ "), "%3A%40%2F%25%2B%20");
  // Escaping works byte by byte, so one two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(store_links::escape_credential("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(store_links::parse_int("X", " 42 "), 42);
  EXPECT_EQ(store_links::parse_int("X", "+7"), 7);
  EXPECT_EQ(store_links::parse_int("X", "\t-3\n"), -3);
  // The last value has twenty digits, too many for a signed 64-bit integer; it must throw, not
  // wrap or clamp.
  for (const char* bad : {"", " ", "+", "4 2", "0x10", "12.0", "1_000", "99999999999999999999"})
    EXPECT_THROW(store_links::parse_int("X", bad), store_links::SettingError) << "'" << bad << "'";
}

TEST(StoreLinks, ImplementerSettings) {
  ::setenv("SL_TEST_HOST", "10.0.0.1", 1);
  ::unsetenv("SL_TEST_MISSING");
  EXPECT_EQ(store_links::setting("SL_TEST_HOST", "fallback"), "10.0.0.1");
  EXPECT_EQ(store_links::setting("SL_TEST_MISSING", "fallback"), "fallback");
  EXPECT_EQ(store_links::optional_setting("SL_TEST_MISSING"), std::nullopt);
  ::setenv("SL_TEST_INT", " 15 ", 1);
  EXPECT_EQ(store_links::int_setting("SL_TEST_INT", 3), 15);
  EXPECT_EQ(store_links::int_setting("SL_TEST_MISSING", 3), 3);
  ::setenv("SL_TEST_INT", "x", 1);
  // The fallback covers a missing variable only; malformed text throws.
  EXPECT_THROW(store_links::int_setting("SL_TEST_INT", 3), store_links::SettingError);
  ::unsetenv("LOG_DIR");
  EXPECT_EQ(store_links::log_dir(), "/home/Corvane/Logs");
}

TEST(StoreLinks, RedisValuesAreBytes) {
  auto& r = store_links::Get_Redis_Conn();
  r.set("NSE_Open", "True");
  auto v = r.get("NSE_Open");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "True");
  // Four bytes means no quotes or terminator were stored with the value.
  EXPECT_EQ(v->size(), 4u);
  // The remote client sends its password.
  store_links::Get_Redis_dbConn().set("k", "v");
  EXPECT_EQ(store_links::Get_Redis_dbConn().get("k"), "v");
  EXPECT_EQ(r.get("k"), std::nullopt);  // another server
}

TEST(StoreLinks, EscapedCredentialsReachTheServerUnchanged) {
  // Stops here if the docstore is absent, since the operations below need a live server.
  ASSERT_TRUE(stores->docstore) << "docstore did not start: " << stores->docstore_error;
  auto c = store_links::Get_Mongo_Conn().collection("Probe");
  c.insert_one(core::Document{{"a", int32_t(1)}});
  // An exact count relies on a freshly started server and on no other test using this collection.
  EXPECT_EQ(c.count_documents(), 1);
  auto live = store_links::Get_Mongo_Conn_Live().collection("ticks");
  live.insert_one(core::Document{{"t", int32_t(1)}});
  EXPECT_EQ(live.count_documents(), 1);
  auto pattern = store_links::Get_Pattern_conn().collection("p");
  // Nothing is written to this collection. The count still makes the pattern client, which is
  // separate, log in with the escaped credentials.
  EXPECT_EQ(pattern.count_documents(), 0);
}

// ---- One process per case: initialisation happens once per process ----------------------------

// A project tree holding copies of the two libraries, with its own `.env`; the probe loads the
// copies (LD_LIBRARY_PATH is searched before the probe's run path) with an empty environment.
class Probe {
 public:
  Probe() {
    fs::create_directories(root() / "utils");
    for (const char* lib : {"libstore_links.so", "libenv_settings.so"})
      fs::copy_file(testing_support::build_dir() / "utils" / lib, root() / "utils" / lib);
  }
  // A subfolder of the temporary directory, which keeps out.txt outside the project tree.
  fs::path root() const { return dir_.path() / "root"; }
  void env_file(const std::string& text) const {
    std::ofstream f(root() / ".env");
    f << text;
  }
  // Runs the probe with exactly these settings; returns (exit status, output line).
  std::pair<int, std::string> run(const std::map<std::string, std::string>& env, const std::string& what = "init") {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "LD_LIBRARY_PATH=" + (root() / "utils").string()};
    // Each setting is a single argument, so a value with a space, such as "63 79", stays whole.
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((testing_support::build_dir() / "utils" / "store_links_probe").string());
    argv.push_back(what);
    fs::path out = dir_.path() / "out.txt";
    // One Probe serves several runs; without this, a run that wrote nothing could return the
    // previous run's line.
    fs::remove(out);
    testing_support::Process p(argv, {}, out);
    int status = p.wait(std::chrono::seconds(20));
    std::ifstream f(out);
    // The last line is the probe's report (the driver may have logged before it).
    std::string line, last;
    while (std::getline(f, line))
      if (!line.empty()) last = line;
    return {status, last};
  }

 private:
  testing_support::TempDir dir_;
};

// Built afresh for each case, so a test can erase or change one entry without affecting the next.
// The live database name and remote Redis password are left out because initialisation succeeds
// without them.
std::map<std::string, std::string> complete_settings() {
  int down = testing_support::free_port();  // nothing listens there
  return {{"MONGO_USERNAME", "user"},         {"MONGO_PASSWORD", "Sekr3t-pw"},
          {"MONGO_HOST", "127.0.0.1"},        {"MONGO_PORT", std::to_string(down)},
          {"MONGO_DB_TRADE", "Trade"},        {"MONGO_DB_PATTERN", "Pattern"},
          {"REDIS_HOST_LOCAL", "127.0.0.1"},  {"REDIS_PORT_LOCAL", std::to_string(down)},
          {"REDIS_HOST_REMOTE", "127.0.0.1"}, {"REDIS_PORT_REMOTE", std::to_string(down)}};
}

TEST(StoreLinksInit, SucceedsWithServersDownAndTheFirstOperationFails) {
  Probe p;
  auto env = complete_settings();
  EXPECT_EQ(p.run(env), std::make_pair(0, std::string("ok")));
  // The failed operation is reported in the output line, while the exit status stays 0.
  EXPECT_EQ(p.run(env, "redis"), std::make_pair(0, std::string("transport")));
}

TEST(StoreLinksInit, RequiredSettingsStopIt) {
  Probe p;
  for (const char* name : {"MONGO_USERNAME", "MONGO_PASSWORD", "MONGO_DB_TRADE", "MONGO_DB_PATTERN", "REDIS_PORT_LOCAL",
                           "REDIS_PORT_REMOTE"}) {
    auto env = complete_settings();
    env.erase(name);
    auto [status, line] = p.run(env);
    EXPECT_EQ(status, 1) << name;
    // With one setting removed per run, the message must name exactly that one.
    EXPECT_EQ(line, std::string("error: ") + name + " is not set");
  }
  for (const char* bad : {"", "abc", "63 79"}) {
    auto env = complete_settings();
    env["REDIS_PORT_LOCAL"] = bad;
    auto [status, line] = p.run(env);
    EXPECT_EQ(status, 1) << bad;
    EXPECT_NE(line.find("REDIS_PORT_LOCAL"), std::string::npos) << line;
  }
  // Settings the initialisation does not need may be missing.
  auto env = complete_settings();
  env.erase("REDIS_HOST_LOCAL");
  env.erase("MONGO_HOST");
  EXPECT_EQ(p.run(env).first, 0);
}

TEST(StoreLinksInit, AnInvalidConnectionStringStopsItWithoutShowingThePassword) {
  Probe p;
  // The password is part of the string being rejected, so an error that quoted the string would
  // reveal it. Both bad ports are checked for that.
  for (const char* port : {"notaport", ""}) {
    auto env = complete_settings();
    env["MONGO_PORT"] = port;
    auto [status, line] = p.run(env);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(line.find("Sekr3t"), std::string::npos) << line;
    EXPECT_NE(line.find("connection string"), std::string::npos) << line;
  }
  auto env = complete_settings();
  env.erase("MONGO_PORT");  // goes in as "None"
  EXPECT_EQ(p.run(env).first, 1);
}

TEST(StoreLinksInit, ReadsTheEnvFileBesideItsUtilsFolder) {
  Probe p;
  p.env_file("MONGO_DB_TRADE=FromFile\nMONGO_PASSWORD='x y'\n");
  auto env = complete_settings();
  // Both values must now come from the file: without either one, initialisation would exit with 1.
  env.erase("MONGO_DB_TRADE");
  env.erase("MONGO_PASSWORD");
  EXPECT_EQ(p.run(env, "trade"), std::make_pair(0, std::string("FromFile")));
  // With the name in both places, the process environment wins over the file.
  env["MONGO_DB_TRADE"] = "FromEnv";
  EXPECT_EQ(p.run(env, "trade"), std::make_pair(0, std::string("FromEnv")));
}

}  // namespace
