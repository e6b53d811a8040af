// The one-minute candle views over the per-token tick collections of the live database.
#include "DataFeed/noren_broker/tick_views.h"
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

namespace {
// Builds the aggregation that turns the ticks of one token into one-minute candles and passes it
// to the shared view builder. The stages come from pipeline_1M, setup_pipelines stores them in
// timeframe_pipelines, and create_view hands that list on together with the tokens.
// setup_pipelines therefore has to run before create_view.
core::Value to_double(core::Value v) { return core::Value(core::Document{{"$toDouble", std::move(v)}}); }
core::Value elem_at(const char* array, int32_t i) {
  return core::Value(core::Document{{"$arrayElemAt", core::Value(core::Array{core::Value(array), core::Value(i)})}});
}
}  // namespace

// The sort has to stay ahead of the group: $push keeps the order in which documents arrive, and
// open and close are read as the first and last element of the pushed array.
core::Array pipeline_1M() {
  core::Document IniProject{{"_id", core::Document{{"$toDate", "$_id"}}}, {"LTP", int32_t{1}}, {"Volume", int32_t{1}}};
  // Volume is taken as a running total: readings of 1000, 1040 and 1100 within a minute give 100,
  // and a minute with a single tick gives 0.
  core::Document ComProject{
      {"_id", int32_t{1}},
      {"open", to_double(elem_at("$LTP_values", 0))},
      {"close", to_double(elem_at("$LTP_values", -1))},
      {"high", to_double(core::Value(core::Document{{"$max", "$LTP_values"}}))},
      {"low", to_double(core::Value(core::Document{{"$min", "$LTP_values"}}))},
      {"volume",
       core::Document{{"$subtract", core::Array{to_double(elem_at("$vol", -1)), to_double(elem_at("$vol", 0))}}}},
  };
  // With no timezone given, $dateToString writes the minute in UTC.
  core::Document minute{{"$dateToString", core::Document{{"format", "%Y-%m-%d %H:%M"}, {"date", "$_id"}}}};
  return core::Array{
      core::Value(core::Document{{"$project", IniProject}}),
      core::Value(core::Document{{"$sort", core::Document{{"_id", int32_t{1}}}}}),
      core::Value(core::Document{{"$group", core::Document{{"_id", minute},
                                                           {"vol", core::Document{{"$push", "$Volume"}}},
                                                           {"LTP_values", core::Document{{"$push", "$LTP"}}}}}}),
      core::Value(core::Document{{"$project", ComProject}}),
  };
}

void OptimizedWebSocketHandler::setup_pipelines() { timeframe_pipelines = {{"1M_", pipeline_1M()}}; }

void OptimizedWebSocketHandler::create_view(const std::vector<std::string>& view_tokens) {
  const noren_broker::TickViewOptions options{core::Document{{"timeseries", core::Document{{"timeField", "_id"}}}},
                                              timeframe_pipelines, spdlog::level::info, "_id"};
  noren_broker::create_tick_views(dblp, view_tokens, options, *log);
}

}  // namespace tradex_ticks
