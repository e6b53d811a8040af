// Per-token tick collections and their 1-minute candle views.
#include <set>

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
      {"volume", core::Document{{"$subtract", core::Array{to_double(elem_at("$vol", -1)),
                                                          to_double(elem_at("$vol", 0))}}}},
  };
  return core::Array{
      core::Value(core::Document{{"$project", IniProject}}),
      core::Value(core::Document{{"$sort", core::Document{{"_id", int32_t{1}}}}}),
      core::Value(core::Document{
          {"$group",
           core::Document{
               {"_id", core::Document{{"$dateToString", core::Document{{"format", "%Y-%m-%d %H:%M"}, {"date", "$_id"}}}}},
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
  auto& log = f_.log;
  if (!f_.dblp) throw std::runtime_error("CreateView: no live database");
  const core::mongo::Database& dblp = *f_.dblp;
  std::vector<std::string> names = dblp.list_collection_names();
  std::set<std::string> existing(names.begin(), names.end());
  for (const std::string& token : view_tokens) {
    if (!existing.count(token)) {
      try {
        dblp.create_collection(token, tick_collection_options());
        log->info("Created base collection: {}", token);
        existing.insert(token);
      } catch (const std::exception& e) {
        log->error("Error creating base collection {}: {}", token, e.what());
      }
    }
    for (const auto& [prefix, pipeline] : timeframe_pipelines()) {
      std::string view_name = prefix + token;
      if (existing.count(view_name)) continue;
      try {
        dblp.create_view(view_name, token, pipeline);
        log->debug("Created view: {}", view_name);
        existing.insert(view_name);
      } catch (const std::exception& e) {
        log->error("Error creating view {}: {}", view_name, e.what());
      }
    }
  }
}

}  // namespace noren_ticks
