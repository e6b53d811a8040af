// pattern_launcher: the pattern service.
#include "BackendExec/pattern_launcher/launcher.h"
#include "utils/service_main.h"

int main() {
  service_main::run<pattern_launcher::Options>({.name = "pattern_launcher",
                                                .logger_name = "pattern_launcher",
                                                .log_file = "trade_execution_PU.log",
                                                .load_engine = pattern_engine::load,
                                                .lock_setting = "PATTERN_LOCK_FILE",
                                                .escaped_status = 2},
                                               [](service_main::Context& c, const auto& opts) {
                                                 return pattern_launcher::run(c.db, *c.live, c.r, c.log, opts);
                                               });
}
