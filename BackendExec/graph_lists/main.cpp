// Run-once builder of the charting platform's views, started by hand. It touches no data: it
// replaces the three view definitions in the trade database, which the server evaluates on
// every read. The first failing step ends the run with status 1.
#include <exception>
#include <iostream>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/view_refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "core/log/log.h"
#include "utils/store_links.h"

int main() {
  core::log::set_thread_name("MainThread");
  try {
    const core::mongo::Database& db = store_links::Get_Mongo_Conn();
    auto log = view_refresh::builder_logger("graph_lists");
    const graph_lists::Pipelines pipelines = graph_lists::build_pipelines();
    graph_lists::refresh_views(db, *log, pipelines);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "graph_lists: " << e.what() << std::endl;
    return 1;
  }
}
