// The fixture program: one GoogleTest case per fixture case of the given folders, run against a
// docstore of its own (started with the test commands on a free loopback port), or against the
// server of --uri (a disposable one: each case drops the database it names).
//
//   <program> [--fixtures=<folder>]... [--uri=mongodb://127.0.0.1:<port>/] [gtest flags]
//
// The deliverable that links this file defines register_views(), naming its pipelines.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/testing.h"
#include "docstore/tests/views/fixture_runner.h"

namespace docstore_fixtures {
void register_views(Registry& registry);
}

namespace {

using docstore_fixtures::Case;
using docstore_fixtures::Registry;

struct Shared {
  std::string uri;  // empty: start our own docstore
  std::unique_ptr<testing_support::DocstoreServer> server;
  std::unique_ptr<core::mongo::Client> client;
  Registry registry;
};
Shared& shared() {
  static Shared s;
  return s;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Shared& s = shared();
    std::string uri = s.uri;
    if (uri.empty()) {
      testing_support::DocstoreServer::Options o;
      o.extra_args = {"--enable-test-commands", "--storage=memory"};
      s.server = std::make_unique<testing_support::DocstoreServer>(o);
      uri = s.server->uri();
    }
    s.client = std::make_unique<core::mongo::Client>(uri);
  }
  void TearDown() override {
    shared().client.reset();
    shared().server.reset();
  }
};

class FixtureTest : public ::testing::Test {
 public:
  explicit FixtureTest(Case c) : c_(std::move(c)) {}
  void TestBody() override {
    auto o = docstore_fixtures::run_case(*shared().client, shared().registry, c_);
    if (o.skipped) GTEST_SKIP() << o.message;
    EXPECT_TRUE(o.passed) << c_.file << " \"" << c_.name << "\":\n" << o.message;
  }

 private:
  Case c_;
};

std::string test_name(const std::string& s) {
  std::string out;
  for (char ch : s) out += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return out.empty() ? "_" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--fixtures=", 0) == 0) folders.push_back(a.substr(11));
    else if (a.rfind("--uri=", 0) == 0) shared().uri = a.substr(6);
    else rest.push_back(argv[i]);
  }
#ifdef DOCSTORE_FIXTURES_DIR
  if (folders.empty()) folders.push_back(DOCSTORE_FIXTURES_DIR);
#endif
  if (folders.empty()) {
    std::cerr << "no fixture folder: give --fixtures=<folder>\n";
    return 2;
  }
  int n = static_cast<int>(rest.size());
  rest.push_back(nullptr);  // argv[argc], which the flag parser moves along with the rest
  ::testing::InitGoogleTest(&n, rest.data());

  docstore_fixtures::register_views(shared().registry);
  std::vector<Case> cases;
  try {
    for (const std::string& f : folders) {
      auto more = docstore_fixtures::load_folder(f);
      cases.insert(cases.end(), more.begin(), more.end());
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  if (cases.empty()) {
    std::cerr << "no fixture cases found\n";
    return 2;
  }
  for (const Case& c : cases) {
    std::string suite = test_name(std::filesystem::path(c.file).stem().string());
    ::testing::RegisterTest(suite.c_str(), test_name(c.name).c_str(), nullptr, nullptr, c.file.c_str(), 0,
                            [c]() -> ::testing::Test* { return new FixtureTest(c); });
  }
  ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
  return RUN_ALL_TESTS();
}
