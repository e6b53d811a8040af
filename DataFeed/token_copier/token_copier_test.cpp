// The job as the scheduler starts it, against docstore and the web panel stand-in.
#include <gtest/gtest.h>

#include <sstream>

#include "Crons/feed_reload/feed_reload.h"
#include "DataFeed/token_copier/copier.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/web_panel/web_panel.h"

namespace {

using peers::web_panel::Mode;
using peers::web_panel::Server;

struct TokenCopier : ::testing::Test {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{{"jobs", "job pass"}}, {}}};
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  testing_support::TempDir tmp;
  testing_support::Pki pki = testing_support::make_test_pki(tmp.path());

  void admin_url(const std::string& url) {
    db.collection("LoginDetails").insert_one(core::Document{{"username", "Admin"}, {"Url", url}});
  }

  feed_reload::CommandResult run_program() {
    std::vector<std::string> argv = {"env",
                                     "MONGO_USERNAME=jobs",
                                     "MONGO_PASSWORD=job pass",
                                     "MONGO_HOST=127.0.0.1",
                                     "MONGO_PORT=" + std::to_string(docstore.port()),
                                     "MONGO_DB_TRADE=trade",
                                     "MONGO_DB_PATTERN=pattern",
                                     "REDIS_HOST_LOCAL=127.0.0.1",
                                     "REDIS_PORT_LOCAL=1",
                                     "REDIS_HOST_REMOTE=127.0.0.1",
                                     "REDIS_PORT_REMOTE=1",
                                     "REDIS_PASSWORD_REMOTE=x",
                                     "WEB_PANEL_CA_FILE=" + pki.ca_cert.string(),
                                     (testing_support::build_dir() / "DataFeed/token_copier/token_copier").string()};
    return feed_reload::run_command(argv);
  }
};

TEST(TokenCopierUrl, TrailingSlashesGoAndOnlyPlainHttpUrlsPass) {
  struct Case {
    std::string base, want;  // want "" : refused
  };
  for (const Case& c : std::vector<Case>{
           {"https://panel.example//", "https://panel.example/backend/Copytokendata"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080/backend/Copytokendata"},
           {"https://panel.example/base/", "https://panel.example/base/backend/Copytokendata"},
           {"https://[::1]:9000/", "https://[::1]:9000/backend/Copytokendata"},
           {"ftp://panel.example", ""},
           {"panel.example", ""},
           {"https://", ""},
           {"https://:443/", ""},
           {"https://user:pw@panel.example/", ""},
           {"file:///etc/passwd", ""},
       }) {
    SCOPED_TRACE(c.base);
    if (c.want.empty()) EXPECT_THROW(token_copier::request_url(c.base), std::invalid_argument);
    else EXPECT_EQ(token_copier::request_url(c.base), c.want);
  }
}

TEST_F(TokenCopier, AnswerIsPrintedAsStatusAndSizeAndOnlyASuccessIsStatusZero) {
  Server::Options o;
  o.tls = true;
  o.pki = pki;
  Server panel(o);
  panel.set_answer(500, R"({"token": "SECRET-TOKEN-DATA"})");
  admin_url(panel.base_url() + "//");

  auto r = run_program();
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, panel.base_url() + "/backend/Copytokendata\nCopytoken API Response: 500 (30 bytes)\n");
  panel.set_answer(200, R"({"token": "SECRET-TOKEN-DATA"})");
  r = run_program();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, panel.base_url() + "/backend/Copytokendata\nCopytoken API Response: 200 (30 bytes)\n");
  ASSERT_EQ(panel.requests().size(), 2u);
  EXPECT_EQ(panel.requests()[0].method, "GET");
  EXPECT_EQ(panel.requests()[0].target, "/backend/Copytokendata");
  EXPECT_TRUE(panel.requests()[0].body.empty());
}

TEST_F(TokenCopier, NoAdminRecordOrAnUnsafeUrlSendsNothing) {
  Server panel(Server::Options{});
  db.collection("LoginDetails").insert_one(core::Document{{"username", "Other"}, {"Url", panel.base_url()}});
  auto r = run_program();
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out.rfind("Copytoken API Error: ", 0), 0u) << r.out;

  std::string with_user = panel.base_url();
  with_user.insert(with_user.find("//") + 2, "admin:pw@");
  admin_url(with_user);
  r = run_program();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Copytoken API Error: the panel Url carries a user part\n");
  EXPECT_EQ(r.out.find("pw"), std::string::npos);
  EXPECT_TRUE(panel.requests().empty());
}

TEST_F(TokenCopier, AStalledOrDroppedPanelGivesTheErrorLine) {
  Server panel(Server::Options{});
  admin_url(panel.base_url());
  panel.set_mode(Mode::Stall, std::chrono::seconds(5));
  std::ostringstream out;
  EXPECT_FALSE(token_copier::run(db, out, "", std::chrono::milliseconds(300)));
  EXPECT_EQ(out.str().rfind(panel.base_url() + "/backend/Copytokendata\nCopytoken API Error: ", 0), 0u) << out.str();

  panel.set_mode(Mode::Drop);
  auto r = run_program();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Copytoken API Error: "), std::string::npos) << r.out;
}

}  // namespace
