#pragma once
// A trading day's documents for the charting views and for the Golden views, as the benchmarks
// and the reference load read them. Each loader writes into an empty database; the views
// themselves are created by their builders (graph_lists::refresh_views, reversal_views::run).
#include <cstdint>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"

namespace bench_data {

// insert_many of `docs`; returns their BSON size as stored (with the _id the driver adds).
int64_t insert_counted(const core::mongo::Collection& c, const std::vector<core::Document>& docs);

// The charting platform's day 2026-12-28 (UTC): `signals` signals of the day, `users` profiles
// each holding one plan allotment and its settings of two segments, `trades` trade reports (a
// tenth of them of the day, a seventh open). Each signal's strategy tag is followed by a
// twentieth of the users, so a ChartingTradesView read yields about `users` rows at 10:00 India
// time. Writes UserProfile, AllotplanData, ChartingPlatformStatus, ChartingPlatform, LivePrice
// and ChartingTradeReport; returns the BSON size written.
int64_t load_charting(const core::mongo::Database& db, int signals = 20, int users = 2000, int trades = 50000);

// The Golden strategy's day (a working day, read at 10:00 India time).
struct GoldenDay {
  std::string today;                  // "YYYY.MM.DD"
  std::string earlier[2];             // two earlier days of trade reports, "YYYY.MM.DD"
  std::vector<std::string> expiries;  // ten weekly expiries from today on, "YYYY-MM-DD"
};
// Monday 9 March 2026.
GoldenDay golden_march_day();
// Monday 28 December 2026, the charting platform's day.
GoldenDay golden_december_day();

// An NFO contract master of 100,000 rows (4 indices x 10 expiries x 150 strikes x CE/PE, then
// stock options), LivePrice for the indices and their options, `scripts` eligible Golden scripts
// (25 per index, a mix of strike and expiry rules) and 10,000 Golden trade reports of which
// 1,000 of the day (10 per script, one still open). Writes Raroduviru_NFO, LivePrice,
// GoldenStretegyScriptDetail and MomentumPicker_TradeReport; returns the BSON size written.
int64_t load_golden(const core::mongo::Database& db, int scripts = 100, const GoldenDay& day = golden_march_day());

}  // namespace bench_data
