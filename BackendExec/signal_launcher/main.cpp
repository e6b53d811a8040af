// signal_launcher: the charting service.
#include "BackendExec/signal_launcher/launcher.h"
#include "utils/service_main.h"

int main() {
  // The executor's records go to the same outputs under its own name.
  service_main::run<signal_launcher::Options>(
      {.name = "signal_launcher",
       .logger_name = "__main__",
       .log_file = "charting_platform.log",
       .default_logger = "signal_runner",
       .live_db = false,
       .lock_setting = "CHARTING_LOCK_FILE",
       .escaped_status = 2},
      [](service_main::Context& c, const auto& opts) { return signal_launcher::run(c.db, c.r, c.log, opts); });
}
