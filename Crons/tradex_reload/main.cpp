// Run-once job started by the scheduler: reloads the MarketHub feed under PM2 and records it.
#include "Crons/feed_reload/feed_reload.h"

int main() { return feed_reload::run_program("tradex_ticks"); }
