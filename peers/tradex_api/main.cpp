// tradex_api: the TradeX API stand-in as a program, for scenario runs.
//   tradex_api --make-pki DIR --user U [--rest-port N] [--ws-port N] [--tick-ms 100]
//              [--level TOKEN=PRICE ...] [--contracts DIR]
// The app key and secret key come from the environment (TRADEX_APP_KEY, TRADEX_SECRET_KEY), never
// from the command line. Prints "listening <rest port> <ws port>" once ready, then reads commands
// from standard input, one per line:
//   close <code> [reason]   drop   silent on|off   expire   refuse-login on|off   refuse-ws on|off
//   login-fault none|401|201|notjson|notoken|noanswer   text <frame>   ping   level TOKEN PRICE   quit
// Without a terminal it serves until SIGTERM or SIGINT.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "core/testing/test_pki.h"
#include "peers/stand_in/program.h"
#include "peers/tradex_api/tradex_api.h"

int main(int argc, char** argv) {
  peers::stand_in::StopSignals stop_signals;  // taken once standard input has ended
  CLI::App cli{"TradeX API stand-in"};
  std::string make_pki, user, contracts;
  int rest_port = 0, ws_port = 0, tick_ms = 100;
  std::vector<std::string> levels;
  cli.add_option("--make-pki", make_pki, "write a test CA and server certificate into DIR and use them");
  cli.add_option("--user", user, "the vendor user id whose login is accepted");
  cli.add_option("--rest-port", rest_port, "login port on 127.0.0.1 (0: any free one)");
  cli.add_option("--ws-port", ws_port, "websocket port on 127.0.0.1 (0: any free one)");
  cli.add_option("--tick-ms", tick_ms, "milliseconds between packets");
  cli.add_option("--level", levels, "TOKEN=PRICE level of the price model");
  cli.add_option("--contracts", contracts, "write the contract-master files into DIR and exit");
  CLI11_PARSE(cli, argc, argv);
  if (!contracts.empty()) {
    peers::tradex_api::write_contract_masters(contracts);
    return 0;
  }
  const char* key = std::getenv("TRADEX_APP_KEY");
  const char* secret = std::getenv("TRADEX_SECRET_KEY");
  if (make_pki.empty() || user.empty() || !key || !secret) {
    std::cerr << "--make-pki, --user, TRADEX_APP_KEY and TRADEX_SECRET_KEY are required\n";
    return 2;
  }
  peers::tradex_api::ServerOptions o;
  o.pki = testing_support::make_test_pki(make_pki);
  o.user = user;
  o.app_key = key;
  o.secret_key = secret;
  o.rest_port = rest_port;
  o.ws_port = ws_port;
  o.tick_interval = std::chrono::milliseconds(tick_ms);
  peers::tradex_api::Server server(o);
  for (const auto& l : levels) {
    auto eq = l.find('=');
    if (eq != std::string::npos) server.set_level(std::stoi(l.substr(0, eq)), std::stod(l.substr(eq + 1)));
  }
  std::cout << "listening " << server.rest_port() << " " << server.ws_port() << std::endl;
  using peers::tradex_api::LoginFault;
  bool quit = peers::stand_in::command_loop(std::cin, std::cout, std::cerr, [&](const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg, rest;
    in >> cmd >> arg;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    bool on = arg == "on";
    if (cmd == "close") {
      server.close_all(std::atoi(arg.c_str()), rest);
    } else if (cmd == "drop") {
      server.drop_all();
    } else if (cmd == "silent") {
      server.set_silent(on);
    } else if (cmd == "expire") {
      server.expire_tokens();
    } else if (cmd == "refuse-login") {
      server.set_login_refusing(on);
    } else if (cmd == "refuse-ws") {
      server.set_ws_refusing(on);
    } else if (cmd == "login-fault") {
      LoginFault f = arg == "401"        ? LoginFault::Unauthorized
                     : arg == "201"      ? LoginFault::Created
                     : arg == "notjson"  ? LoginFault::NotJson
                     : arg == "notoken"  ? LoginFault::NoToken
                     : arg == "noanswer" ? LoginFault::NoAnswer
                                         : LoginFault::None;
      server.set_login_fault(f);
    } else if (cmd == "text") {
      server.send_text(line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ') + 1));
    } else if (cmd == "ping") {
      server.ping_all();
    } else if (cmd == "level" && !rest.empty()) {
      server.set_level(std::stoi(arg), std::stod(rest));
    } else {
      return false;
    }
    return true;
  });
  if (!quit) stop_signals.wait();
  return 0;
}
