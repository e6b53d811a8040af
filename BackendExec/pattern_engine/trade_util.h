#pragma once
// Value helpers of the trades and executors (defined in trades.cpp).
#include <cstdint>

#include "BackendExec/pattern_engine/runtime.h"

namespace pattern_engine::util {

// A record or row value as a number: numbers, true/false, text holding a decimal number;
// std::invalid_argument otherwise.
double number(const core::Value& v, const char* name);
// An integer as the store keeps a small whole number: int32 when it fits, else int64.
core::Value py_int(int64_t n);
// `v != 0` by value (text and null differ from 0; false equals it).
bool nonzero(const core::Value& v);
bool is_text(const core::Value& v, const char* s);
// The order and row quantity: the record's LotSize as a whole number.
int64_t lot_quantity(const PatternObj& o);

}  // namespace pattern_engine::util
