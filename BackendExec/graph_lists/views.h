#pragma once
// The charting platform's three views, as constant aggregation pipelines. The database server
// evaluates them on every read, taking the date and time from its own clock ($$NOW), so the
// definitions do not depend on the day they were created.
//
//   ChartingTradesView   on ChartingPlatform     final_pipeline: today's signals, one row per
//                                                 entitled user (client rows, then admin rows)
//   ChartingTargetSLView on ChartingTradeReport  TargetSLpipeline: open trades with their live
//                                                 price, the level reached and the open P&L
//   ChartingPnlReport    on ChartingTradeReport  ProfileLoss: the P&L of today's trades, one row per
//                                                 user and segment, with its open trades
//
// "Today" is the UTC date of $$NOW everywhere; only the clock time compared with a signal's
// Exittime is India time. Entry times (ETime, "%Y.%m.%d %H:%M:%S" without a zone) are read as
// written, so a trade's day is the date written in it.
#include <string>
#include <vector>

#include "core/value/value.h"

namespace graph_lists {

// The client branch: today's signals paired with every entitled subscriber, with that user's
// segment settings, trade counts, live price, levels and lot.
core::Array client_pipeline();
// The admin branch: today's signals issued with the admin profile's key, one row per status
// document of "Admin" for the signal's segment.
core::Array admin_pipeline();
// The trades view: both branches whole under one $facet, concatenated (client rows first), with
// each row's paper and live P&L of the day and the limit check MatchStatus.
core::Array final_pipeline(const core::Array& client, const core::Array& admin);
core::Array target_sl_pipeline();
core::Array profile_loss_pipeline();

// The five pipelines, built in this order when the program starts.
struct Pipelines {
  core::Array pipeline;
  core::Array Adminpipeline;
  core::Array final_pipeline;
  core::Array TargetSLpipeline;
  core::Array ProfileLoss;
};
Pipelines build_pipelines();

struct ViewDefinition {
  std::string view_name;
  std::string source_collection;
  core::Array pipeline;
};
// The three views in the order a refresh replaces them.
std::vector<ViewDefinition> view_definitions(const Pipelines& p);

}  // namespace graph_lists
