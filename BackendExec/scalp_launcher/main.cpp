// scalp_launcher: the scalping service.
#include "BackendExec/scalp_launcher/launcher.h"
#include "utils/service_main.h"

// Argument order matters in the callback: c.db is the store the scripts are read from, *c.live the
// second database handed to the workers.
int main() {
  service_main::run<scalp_launcher::Options>(
      {.name = "scalp_launcher",
       .logger_name = "scalp_launcher",
       .log_file = "trade_execution_SU.log",
       .lock_setting = "SCALP_LOCK_FILE",
       .escaped_status = 1},
      [](service_main::Context& c, const auto& opts) { return scalp_launcher::run(c.db, *c.live, c.r, c.log, opts); });
}
