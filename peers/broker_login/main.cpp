// The broker web login page stand-in as a program, for scenarios: serves HTTPS on a loopback
// address until SIGTERM/SIGINT, or seeds the admin credential that matches it.
//   broker_login serve --pki-dir DIR [--port N] [--user ID] [--fault NAME]...
//       makes a test CA in DIR when absent (browsers trust DIR/ca.pem); prints
//       "listening https://<host> ca <path>" once it accepts.
//   broker_login seed-credential [--user ID]
//       sets the login fields (username, Password, DOB) of the admin's BrokerCredential (PanelUser
//       "Admin"), made when there is none, and keeps its other fields; the stores come from the
//       same .env as every program.
// The password and the raw one-time-code secret come from BROKER_LOGIN_STANDIN_PASSWORD and
// BROKER_LOGIN_STANDIN_SECRET, never from the command line.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "peers/broker_login/broker_login.h"
#include "peers/stand_in/program.h"
#include "utils/store_links.h"

namespace {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

int serve(const std::string& address, int port, const std::string& user, const std::string& pki_dir,
          const std::vector<std::string>& faults) {
  peers::stand_in::StopSignals stop_signals;  // before the server's threads, which inherit the mask

  peers::broker_login::Server::Options o;
  o.address = address;
  o.port = port;
  o.user_id = user;
  o.password = required_env("BROKER_LOGIN_STANDIN_PASSWORD");
  o.secret = required_env("BROKER_LOGIN_STANDIN_SECRET");
  o.pki = peers::stand_in::pki_in(pki_dir);
  peers::broker_login::Server server(o);
  for (const auto& f : faults) server.set_fault(peers::broker_login::fault_named(f));
  std::cout << "listening https://" << server.host() << " ca " << o.pki.ca_cert.string() << std::endl;
  stop_signals.wait();
  server.stop();
  for (const auto& a : server.attempts())
    std::cout << "attempt " << a.step << " user " << a.user_id << (a.accepted ? " accepted" : " refused") << "\n";
  return 0;
}

int seed(const std::string& user) {
  // The demo seeds the admin account the feed uses first; the login job needs its login fields too.
  store_links::Get_Mongo_Conn()
      .collection("BrokerCredential")
      .update_one(core::Document{{"PanelUser", "Admin"}},
                  core::Document{{"$set", core::Document{{"PanelUser", "Admin"},
                                                         {"username", user},
                                                         {"Password", required_env("BROKER_LOGIN_STANDIN_PASSWORD")},
                                                         {"DOB", peers::broker_login::base32(
                                                                     required_env("BROKER_LOGIN_STANDIN_SECRET"))}}}},
                  true);
  std::cout << "admin credential set for " << user << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"broker web login page stand-in"};
  app.require_subcommand(1);
  std::string address = "127.0.0.1", user = "ADMIN1", pki_dir;
  int port = 0;
  std::vector<std::string> faults;
  auto* s = app.add_subcommand("serve", "serve the login page");
  s->add_option("--address", address, "loopback address to listen on");
  s->add_option("--port", port, "port (0: any free port)");
  s->add_option("--user", user, "the broker user id it accepts");
  s->add_option("--pki-dir", pki_dir, "folder of a generated test CA and server certificate")->required();
  s->add_option("--fault", faults,
                "next-never-enabled, late-elements, refuse-first-code, refuse-every-code, "
                "refuse-password, slow-code-answer");
  auto* c = app.add_subcommand("seed-credential", "write the matching admin credential");
  c->add_option("--user", user, "the broker user id");
  CLI11_PARSE(app, argc, argv);
  try {
    if (s->parsed()) return serve(address, port, user, pki_dir, faults);
    return seed(user);
  } catch (const std::exception& e) {
    std::cerr << "broker_login: " << e.what() << std::endl;
    return 1;
  }
}
