// Per-token tick collections and their 1-minute candle views.
#include "DataFeed/noren_broker/tick_views.h"
#include "DataFeed/noren_ticks/storage.h"

namespace noren_ticks {

namespace {
core::Value to_double(core::Value v) { return core::Value(core::Document{{"$toDouble", std::move(v)}}); }
core::Value elem_at(const char* array, int32_t i) {
  return core::Value(core::Document{{"$arrayElemAt", core::Value(core::Array{core::Value(array), core::Value(i)})}});
}
// Every element of lp_values as a number, so that high and low compare prices, not texts.
core::Value prices_as_numbers() {
  return core::Value(core::Document{
      {"$map", core::Document{{"input", "$lp_values"}, {"as", "p"}, {"in", to_double(core::Value("$$p"))}}}});
}
}  // namespace

core::Array pipeline_1M() {
  core::Document IniProject{{"_id", "$timestamp"}, {"lp", int32_t{1}}, {"v", int32_t{1}}};
  core::Document ComProject{
      {"_id", int32_t{1}},
      {"open", to_double(elem_at("$lp_values", 0))},
      {"close", to_double(elem_at("$lp_values", -1))},
      {"high", core::Document{{"$max", prices_as_numbers()}}},
      {"low", core::Document{{"$min", prices_as_numbers()}}},
      {"volume",
       core::Document{{"$subtract", core::Array{to_double(elem_at("$vol", -1)), to_double(elem_at("$vol", 0))}}}},
  };
  return core::Array{
      core::Value(core::Document{{"$project", IniProject}}),
      core::Value(core::Document{{"$sort", core::Document{{"_id", int32_t{1}}}}}),
      core::Value(core::Document{
          {"$group",
           core::Document{{"_id", core::Document{{"$dateToString",
                                                  core::Document{{"format", "%Y-%m-%d %H:%M"}, {"date", "$_id"}}}}},
                          {"vol", core::Document{{"$push", "$v"}}},
                          {"lp_values", core::Document{{"$push", "$lp"}}}}}}),
      core::Value(core::Document{{"$project", ComProject}}),
  };
}

const std::vector<std::pair<std::string, core::Array>>& timeframe_pipelines() {
  static const std::vector<std::pair<std::string, core::Array>> table{{"1M_", pipeline_1M()}};
  return table;
}

core::Document tick_collection_options() {
  return core::Document{
      {"timeseries", core::Document{{"timeField", "timestamp"}, {"metaField", "tk"}, {"granularity", "seconds"}}}};
}

void MongoStorage::CreateView(const std::vector<std::string>& view_tokens) {
  if (!f_.dblp) throw std::runtime_error("CreateView: no live database");
  static const noren_broker::TickViewOptions options{
      tick_collection_options(), timeframe_pipelines(), spdlog::level::debug, {}};
  noren_broker::create_tick_views(*f_.dblp, view_tokens, options, *f_.log);
}

}  // namespace noren_ticks
