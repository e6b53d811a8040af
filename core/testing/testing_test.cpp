// The servers tests start are their own: a port another test's server took first is never used.
#include "core/testing/testing.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace ts = testing_support;

namespace {

std::string cmdline(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(DocstoreServer, AStartOnAPortAlreadyTakenMovesToAnotherAndARestartKeepsItsOwn) {
  ts::DocstoreServer first(ts::DocstoreServer::Options{{{"u", "p"}}, {"--sync=never"}, 0});
  ts::DocstoreServer second(ts::DocstoreServer::Options{{}, {"--sync=never"}, first.port()});
  EXPECT_NE(second.port(), first.port());
  EXPECT_NE(cmdline(second.pid()).find(std::to_string(second.port())), std::string::npos);
  const int port = second.port();
  second.restart();
  EXPECT_EQ(second.port(), port);
}
