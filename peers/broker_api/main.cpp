// The broker API stand-in as a program: serves HTTPS on a loopback address until SIGTERM/SIGINT.
// With --pki-dir it makes a test CA there (when absent) and serves with its server certificate;
// clients trust <pki-dir>/ca.pem. Prints one line "listening <url> ca <path>" once it accepts.
#include <iostream>

#include <CLI/CLI.hpp>

#include "peers/broker_api/broker_api.h"
#include "peers/stand_in/program.h"

int main(int argc, char** argv) {
  CLI::App app{"broker API stand-in"};
  std::string address = "127.0.0.1";
  int port = 0;
  int threads = 16;
  std::string pki_dir, cert, key, ca;
  app.add_option("--address", address, "loopback address to listen on");
  app.add_option("--port", port, "port (0: any free port)");
  app.add_option("--threads", threads, "connections served at once");
  app.add_option("--pki-dir", pki_dir, "folder of a generated test CA and server certificate");
  app.add_option("--cert", cert, "server certificate chain (PEM)");
  app.add_option("--key", key, "server key (PEM)");
  CLI11_PARSE(app, argc, argv);

  peers::stand_in::StopSignals stop_signals;  // before the server's threads, which inherit the mask

  try {
    peers::broker_api::Server::Options o;
    o.address = address;
    o.port = port;
    o.threads = threads;
    if (!pki_dir.empty()) {
      o.pki = peers::stand_in::pki_in(pki_dir);
    } else {
      if (cert.empty() || key.empty()) {
        std::cerr << "broker_api: give --pki-dir, or --cert and --key\n";
        return 2;
      }
      o.pki = {"", cert, key};
    }
    peers::broker_api::Server server(o);
    std::cout << "listening " << server.base_url() << " ca " << o.pki.ca_cert.string() << std::endl;
    stop_signals.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "broker_api: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
