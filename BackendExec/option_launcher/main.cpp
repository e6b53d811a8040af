// option_launcher: the option service.
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_launcher/launcher.h"
#include "utils/service_main.h"

int main() {
  // The engine's records go to the service's outputs under its own name.
  service_main::run<option_launcher::Options>(
      {.name = "option_launcher",
       .logger_name = "__main__",
       .log_file = "trade_execution_OU.log",
       .default_logger = "option_engine",
       .load_engine = option_engine::load,
       .lock_setting = "OPTION_LOCK_FILE",
       .escaped_status = 2},
      [](service_main::Context& c, const auto& opts) { return option_launcher::run(c.db, *c.live, c.r, c.log, opts); });
}
