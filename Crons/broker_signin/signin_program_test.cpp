// The login job as the scheduler starts it: the built program, real Chromium through
// chromedriver, docstore, and the login page stand-in over HTTPS. Chromium verifies the stand-in's
// certificate through the NSS database of a HOME made for the test, which trusts the test CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "peers/broker_login/broker_login.h"
#include "tests/e2e/harness/harness.h"

namespace {

namespace fs = std::filesystem;
using peers::broker_login::Fault;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
constexpr const char* kCertutil = "/usr/bin/certutil";

const std::string kUser = "AB1234";
const std::string kPassword = "Pa55-word!secret";
const std::string kSecret = "12345678901234567890";  // raw key; stored as lower-case unpadded Base32

std::string stored_secret() {
  std::string b = peers::broker_login::base32(kSecret);
  b.erase(b.find_last_not_of('=') + 1);
  for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return b;
}

enum class Credential { None, Full, NoPasswordNoDob, BadSecret, WrongPassword };

struct Row {
  std::string status;
  std::string message;  // a message that ends in "…" is matched as a prefix
};

struct Case {
  std::string name;
  Credential credential = Credential::Full;
  std::vector<Fault> faults;
  bool needs_browser = true;
  bool chrome_missing = false;
  bool untrusted = false;  // HOME without the test CA
  int exit_status = 0;
  std::vector<Row> rows;
  std::vector<std::string> log_has;
  int codes_typed = 0;
  int signed_in = 0;
  int error_lines = 0;  // ERROR "Login failed: " lines
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Processes with an environment entry that begins with `prefix` (a TMPDIR in the job's temp
// folder: the driver and every browser process have one).
std::vector<int> processes_with_env(const std::string& prefix) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(f)), {});
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, std::min(end - pos, prefix.size()), prefix) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

std::string listing(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out += e.path().string() + "\n";
  return out;
}

class SigninProgramTest : public ::testing::TestWithParam<Case> {
 protected:
  static inline std::unique_ptr<e2e::Stores> stores_;
  static inline std::unique_ptr<testing_support::TempDir> pki_dir_;
  static inline peers::broker_login::Pki pki_;
  static inline fs::path trusting_home_, plain_home_;
  static inline bool browser_ready_ = false;

  static void SetUpTestSuite() {
    stores_ = std::make_unique<e2e::Stores>();
    pki_dir_ = std::make_unique<testing_support::TempDir>();
    pki_ = peers::broker_login::make_test_pki(pki_dir_->path() / "pki");
    browser_ready_ = fs::exists(kChromium) && fs::exists(kChromedriver) && fs::exists(kCertutil);
    plain_home_ = pki_dir_->path() / "plain-home";
    trusting_home_ = pki_dir_->path() / "home";
    fs::create_directories(plain_home_);
    if (!browser_ready_) return;
    fs::path db = trusting_home_ / ".pki" / "nssdb";
    fs::create_directories(db);
    std::string where = "sql:" + db.string();
    auto run = [](std::vector<std::string> argv) {
      testing_support::Process p(std::move(argv));
      return p.wait(std::chrono::seconds(60));
    };
    ASSERT_EQ(run({kCertutil, "-N", "-d", where, "--empty-password"}), 0);
    ASSERT_EQ(run({kCertutil, "-A", "-d", where, "-n", "corvane test CA", "-t", "C,,", "-i", pki_.ca_cert.string()}),
              0);
  }
  static void TearDownTestSuite() {
    stores_.reset();
    pki_dir_.reset();
  }

  void SetUp() override {
    if (GetParam().needs_browser && !browser_ready_)
      GTEST_SKIP() << "Chromium, chromedriver or certutil missing (scripts/bootstrap installs them)";
    auto& db = stores_->db();
    db.collection("BrokerCredential").delete_many({});
    db.collection("CronStatusLogs").delete_many({});
  }
};

TEST_P(SigninProgramTest, Run) {
  const Case& c = GetParam();
  auto& db = stores_->db();

  peers::broker_login::Server::Options o;
  o.pki = pki_;
  o.user_id = kUser;
  o.password = kPassword;
  o.secret = kSecret;
  peers::broker_login::Server page(o);
  for (Fault f : c.faults) page.set_fault(f);

  // A decoy first: only the admin's credential is read.
  db.collection("BrokerCredential")
      .insert_one({{"PanelUser", "Client"}, {"username", "ZZ9"}, {"Password", "other"}, {"DOB", "MFRGGZDF"}});
  core::Document cred{{"PanelUser", "Admin"}, {"username", kUser}};
  switch (c.credential) {
    case Credential::None:
      break;
    case Credential::Full:
      cred.append("Password", kPassword).append("DOB", stored_secret());
      break;
    case Credential::NoPasswordNoDob:
      break;
    case Credential::BadSecret:
      cred.append("Password", kPassword).append("DOB", "not-base32!");
      break;
    case Credential::WrongPassword:
      cred.append("Password", "Wr0ng-pass").append("DOB", stored_secret());
      break;
  }
  if (c.credential != Credential::None) db.collection("BrokerCredential").insert_one(cred);

  testing_support::TempDir tmp;  // the job's private folders go here
  std::map<std::string, std::string> env = {
      {"BROKER_LOGIN_HOST", page.host()},
      {"BROKER_LOGIN_CHROME", c.chrome_missing ? "/nonexistent/chromium" : kChromium},
      {"BROKER_LOGIN_CHROMEDRIVER", kChromedriver},
      {"HOME", (c.untrusted ? plain_home_ : trusting_home_).string()},
      {"TMPDIR", tmp.path().string()}};
  std::string log_name = "broker_signin_" + c.name;
  auto started = std::chrono::steady_clock::now();
  testing_support::Process job = stores_->start("Crons/broker_signin/broker_signin", {}, env, log_name);
  int status = job.wait(std::chrono::seconds(240));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string out = stores_->log_text(log_name + ".out");
  std::cout << "[ " << c.name << " ] " << took.count() << " ms" << std::endl;
  if (std::getenv("SHOW_JOB_OUTPUT")) std::cout << out;  // the job's own log, for a look by hand
  ASSERT_EQ(status, c.exit_status) << out;

  core::mongo::FindOptions by_insert;
  by_insert.sort = core::Document{{"_id", 1}};
  auto rows = db.collection("CronStatusLogs").find({}, by_insert);
  ASSERT_EQ(rows.size(), c.rows.size()) << out;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].at("cron").as_string(), "broker_signin");
    EXPECT_EQ(rows[i].at("type").as_string(), "login");
    EXPECT_EQ(rows[i].at("status").as_string(), c.rows[i].status);
    const std::string& want = c.rows[i].message;
    const std::string& got = rows[i].at("message").as_string();
    if (want.size() >= 3 && want.ends_with("…")) EXPECT_EQ(got.rfind(want.substr(0, want.size() - 3), 0), 0u) << got;
    else EXPECT_EQ(got, want);
    EXPECT_TRUE(rows[i].at("data_feed").is_null());
    EXPECT_TRUE(rows[i].at("latency_ms").is_null());
  }
  for (const auto& line : c.log_has) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(count_of(out, " - ERROR - Login failed: "), c.error_lines) << out;

  auto attempts = page.attempts();
  std::vector<std::string> codes;
  for (const auto& a : attempts)
    if (a.step == "code") codes.push_back(a.code);
  EXPECT_EQ(static_cast<int>(codes.size()), c.codes_typed) << out;
  if (codes.size() == 2) {
    EXPECT_NE(codes[0], codes[1]);
  }
  EXPECT_EQ(page.signed_in(), c.signed_in);

  // No secret anywhere: the job's output and the text fields of every row. Object ids may hold
  // digit runs, so they are left out of the search for codes.
  std::string text = std::regex_replace(out, std::regex("ObjectId\\('[0-9a-f]+'\\)"), "ObjectId()");
  for (const auto& r : rows)
    for (const char* f : {"cron", "type", "status", "message"}) text += "\n" + r.at(f).as_string();
  std::string upper = peers::broker_login::base32(kSecret);
  std::vector<std::string> secrets = {kPassword, "Wr0ng-pass", stored_secret(), upper.substr(0, upper.find('='))};
  secrets.insert(secrets.end(), codes.begin(), codes.end());
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "leaked: " << s << "\n" << out;

  // Browser, driver and private profile are gone once the job has ended.
  EXPECT_TRUE(processes_with_env("TMPDIR=" + tmp.path().string()).empty());
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "left behind:\n" << listing(tmp.path());
}

Case make(std::string name, Credential credential = Credential::Full) {
  Case c;
  c.name = std::move(name);
  c.credential = credential;
  return c;
}

std::vector<Case> cases() {
  const Row info{"info", "Login attempt started"};
  const Row success{"success", "Auto login successful"};
  const std::string fetched = "INFO - Fetched credentials for user: " + kUser;
  std::vector<Case> v;
  {
    Case c = make("NoCredential", Credential::None);
    c.needs_browser = false;
    c.exit_status = 1;
    c.rows = {{"failed", "No credentials found"}};
    c.log_has = {"broker_signin: Broker credentials not found."};
    v.push_back(c);
  }
  {
    Case c = make("PasswordAndSecretMissing", Credential::NoPasswordNoDob);
    c.needs_browser = false;
    c.exit_status = 1;
    c.rows = {{"failed", "Missing field: 'Password'"}};
    c.log_has = {"broker_signin: Missing expected broker credential field: 'Password'"};
    v.push_back(c);
  }
  {
    Case c = make("ChromeMissing");
    c.chrome_missing = true;
    c.exit_status = 1;
    c.rows = {info};
    c.log_has = {fetched};
    v.push_back(c);
  }
  {
    Case c = make("NextNeverClickable");
    c.faults = {Fault::NextNeverEnabled};
    c.exit_status = 1;
    c.rows = {info, {"failed", "Exception: timed out after 10 s waiting for the first Next button…"}};
    c.error_lines = 1;
    v.push_back(c);
  }
  {
    Case c = make("CodeAccepted");
    c.rows = {info, success};
    c.log_has = {fetched, "INFO - TOTP accepted, logged in successfully."};
    c.codes_typed = 1;
    c.signed_in = 1;
    v.push_back(c);
  }
  {
    Case c = make("ElementsLate");
    c.faults = {Fault::LateElements};
    c.rows = {info, success};
    c.codes_typed = 1;
    c.signed_in = 1;
    v.push_back(c);
  }
  {
    Case c = make("FirstCodeRefused");
    c.faults = {Fault::RefuseFirstCode};
    c.rows = {info, success};
    c.log_has = {"WARNING - Invalid TOTP, retrying...", "INFO - TOTP accepted, logged in successfully."};
    c.codes_typed = 2;
    c.signed_in = 1;
    v.push_back(c);
  }
  {
    Case c = make("EveryCodeRefused");
    c.faults = {Fault::RefuseEveryCode};
    c.exit_status = 1;
    c.rows = {info, {"failed", "Exception: one-time code refused twice"}};
    c.log_has = {"WARNING - Invalid TOTP, retrying...", "ERROR - Login failed: one-time code refused twice"};
    c.codes_typed = 2;
    c.error_lines = 1;
    v.push_back(c);
  }
  // The same answers given slowly: the job waits for the page's answer, never taking the moment
  // in between (the submitted form leaving) for an acceptance.
  for (auto [base, name] :
       {std::pair{"CodeAccepted", "SlowAcceptance"}, std::pair{"EveryCodeRefused", "SlowRefusal"}}) {
    Case c = *std::find_if(v.begin(), v.end(), [&](const Case& x) { return x.name == base; });
    c.name = name;
    c.faults.push_back(Fault::SlowCodeAnswer);
    v.push_back(c);
  }
  {
    Case c = make("InvalidBase32", Credential::BadSecret);
    c.exit_status = 1;
    c.rows = {info, {"failed", "Exception: the one-time-code secret is not valid Base32"}};
    c.error_lines = 1;
    v.push_back(c);
  }
  {
    Case c = make("WrongPassword", Credential::WrongPassword);
    c.exit_status = 1;
    c.rows = {info, {"failed", "Exception: timed out after 10 s waiting for the code input…"}};
    c.error_lines = 1;
    v.push_back(c);
  }
  {
    Case c = make("UntrustedCertificate");
    c.untrusted = true;
    c.exit_status = 1;
    c.rows = {info, {"failed", "Exception: …"}};
    c.error_lines = 1;
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, SigninProgramTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
