// noren_ws: the NorenWS stand-in as a program, for scenario runs.
//   noren_ws --cert server.pem --key server.key --user ADMIN1 [--port N] [--tick-ms 250]
//            [--level TOKEN=PRICE ...] [--make-pki DIR] [--contracts DIR]
// The session id comes from the environment (NOREN_SESSION_ID), never from the command line.
// Prints "listening <port>" once ready, then reads commands from standard input, one per line:
//   close <code>|none   silent on|off   unresponsive on|off   refuse on|off   level TOKEN PRICE
//   quit   (without a terminal: serves until SIGTERM or SIGINT)
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "core/testing/test_pki.h"

#include "peers/noren_ws/contracts.h"
#include "peers/noren_ws/noren_ws.h"
#include "peers/stand_in/program.h"

int main(int argc, char** argv) {
  // Stop signals are taken with sigwait once standard input has ended (a run without a terminal).
  peers::stand_in::StopSignals stop_signals;
  CLI::App cli{"NorenWS stand-in"};
  std::string cert, key, user, make_pki, contracts;
  int port = 0, tick_ms = 250;
  std::vector<std::string> levels;
  cli.add_option("--cert", cert, "PEM server certificate");
  cli.add_option("--key", key, "PEM server key");
  cli.add_option("--user", user, "the admin broker user whose login is accepted")->required();
  cli.add_option("--port", port, "port on 127.0.0.1 (0: any free one)");
  cli.add_option("--tick-ms", tick_ms, "milliseconds between ticks");
  cli.add_option("--level", levels, "TOKEN=PRICE level of the price model");
  cli.add_option("--make-pki", make_pki, "write a test CA and server certificate into DIR and use them");
  cli.add_option("--contracts", contracts, "write the contract-master files into DIR and exit");
  CLI11_PARSE(cli, argc, argv);

  if (!contracts.empty()) {
    peers::noren_ws::write_contract_masters(contracts);
    return 0;
  }
  if (!make_pki.empty()) {
    auto pki = testing_support::make_test_pki(make_pki);
    cert = pki.server_cert;
    key = pki.server_key;
  }
  if (cert.empty() || key.empty()) {
    std::cerr << "--cert and --key (or --make-pki) are required\n";
    return 2;
  }
  const char* sid = std::getenv("NOREN_SESSION_ID");
  if (!sid || !*sid) {
    std::cerr << "NOREN_SESSION_ID is not set\n";
    return 2;
  }
  peers::noren_ws::ServerOptions opt;
  opt.cert_file = cert;
  opt.key_file = key;
  opt.port = port;
  opt.session_id = sid;
  opt.user = user;
  opt.tick_interval = std::chrono::milliseconds(tick_ms);
  peers::noren_ws::Server server(opt);
  for (const auto& l : levels) {
    auto eq = l.find('=');
    if (eq != std::string::npos) server.set_level(l.substr(0, eq), std::stod(l.substr(eq + 1)));
  }
  for (const auto& ix : peers::noren_ws::index_contracts()) {
    bool given = false;
    for (const auto& l : levels) given |= l.rfind(ix.future_token + "=", 0) == 0;
    if (!given) server.set_level(ix.future_token, ix.level);
  }
  std::cout << "listening " << server.port() << std::endl;

  bool quit = peers::stand_in::command_loop(std::cin, std::cout, std::cerr, [&](const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg, arg2;
    in >> cmd >> arg >> arg2;
    bool on = arg == "on";
    if (cmd == "close") {
      std::optional<int> code;
      if (arg != "none" && !arg.empty()) code = std::atoi(arg.c_str());
      server.close_all(code, "stand-in close");
    } else if (cmd == "silent") {
      server.set_silent(on);
    } else if (cmd == "unresponsive") {
      server.set_unresponsive(on);
    } else if (cmd == "refuse") {
      server.set_refusing(on);
    } else if (cmd == "level" && !arg2.empty()) {
      server.set_level(arg, std::stod(arg2));
    } else {
      return false;
    }
    return true;
  });
  if (!quit) stop_signals.wait();  // standard input ended: serve until stopped
  return 0;
}
