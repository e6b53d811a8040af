#pragma once
// The pattern engine: candlestick and chart-pattern scripts.
//
// Detection (this half) reads one instrument's 1-minute candles from the live database, builds
// the bars of a script's time frame and recognises 22 candlestick patterns on the newest bars and
// 11 chart patterns on the bars' pivots. It reads the store once per candle request and writes
// nothing; it touches no Redis. The runtime half (runtime.h: worker loops, intake, control keys,
// orders and exits, and the seam for the executors and trades) builds on it in the same library.
//
// Threads: the candlestick and chart worker threads share the read-only `detector` and the live
// database client; nothing here keeps state between calls.
//
// Files:
//   candles.h/.cpp        the candle table and its minutes, tf_map and bar alignment,
//                         get_token_dataframe, resample_dataframe, get_timeframe_name
//   detector.h/.cpp       PatternDetector: registry and window sizes, _last, _get_window_data,
//                         _safe_ohlc_extract, _validate_candle_data, detect_candlestick,
//                         detect_both, and the process-wide `detector`
//   rules_single.cpp      doji, hammer, hanging man, shooting star, white and black marubozu
//   rules_two.cpp         engulfing, harami, dark cloud cover, on-neck, tweezers
//   rules_multi.cpp       stars, crows, soldiers, inside/outside down, rising/falling methods
//   chart.cpp             pivotid, mark_pivots, Pi_value, chart_patterns (append_row and the
//                         closeness tests), chart_results (the chain both chart callers use),
//                         detect_chart
//   runtime.h             the runtime (its own file list)
//   trades.h              entries, the daily gate, target and stop exits, the two executors
//                         (trades.cpp, executors.cpp; value helpers in trade_util.h)
//   testing/              candle fixtures for the tests
#include "BackendExec/pattern_engine/candles.h"
#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/runtime.h"
#include "BackendExec/pattern_engine/trades.h"
