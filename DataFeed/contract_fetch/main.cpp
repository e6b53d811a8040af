// contract_fetch: run-once job started by the scheduler. Opens the admin's broker API session,
// refreshes the contract masters from "<EXCH>.csv" in the working directory and checks the session
// on the market-data websocket. Settings: NOREN_WS_HOST (host[:port] of the websocket endpoint),
// NOREN_WS_CA_FILE (trusted CA certificates; empty: the system store), and those of the broker
// layer (DataFeed/noren_broker/broker.h); without NOREN_CONTRACT_DIR it does nothing and exits 1.
#include <exception>
#include <iostream>

#include "Crons/cron_status/cron_status.h"
#include "DataFeed/contract_fetch/fetch.h"
#include "utils/store_links.h"

int main() {
  auto err = cron_status::job_logger("contract_fetch");
  try {
    store_links::init();
    auto broker = noren_broker::LocalBroker::from_settings(err);
    // Without a folder the masters could only be what happens to lie in the working directory.
    if (!broker.has_contract_dir()) {
      err->error("Contract masters not refreshed: {}.", noren_broker::kNoContractDir);
      return 1;
    }
    contract_fetch::Deps d{store_links::Get_Mongo_Conn(), broker, std::cout, err, [] { return core::clock::now(); }};
    d.ws_url = "wss://" + store_links::setting("NOREN_WS_HOST", "127.0.0.1:9443") + "/NorenWS/";
    d.ws_options.ca_file = store_links::setting("NOREN_WS_CA_FILE", "");
    return contract_fetch::run(d);
  } catch (const std::exception& e) {
    std::cerr << "contract_fetch: " << e.what() << std::endl;
    return 1;
  }
}
