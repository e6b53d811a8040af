// Date operators.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// India is UTC+05:30 all year: the zone the system's day boundaries use.
INSTANTIATE_TEST_SUITE_P(
    Dates, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$dateTrunc": {"date": "$$NOW", "unit": "day", "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"$date": "2024-03-05T18:30:00Z"})"},
        ExprRow{
            R"({"$dateAdd": {"startDate": {"$dateTrunc": {"date": "$$NOW", "unit": "day", "timezone": "Asia/Kolkata"}}, "unit": "day", "amount": 1}})",
            R"({})", R"({"$date": "2024-03-06T18:30:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": "$$NOW", "unit": "day"}})", R"({})", R"({"$date": "2024-03-05T00:00:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": "2024-03-05T20:07:00Z"}, "unit": "minute", "binSize": 5}})",
                R"({})", R"({"$date": "2024-03-05T20:05:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": "2024-03-05T20:07:00Z"}, "unit": "hour", "timezone": "+05:30"}})",
                R"({})", R"({"$date": "2024-03-05T19:30:00Z"})"},
        ExprRow{
            R"({"$dateFromString": {"dateString": "2024.03.06 01:00:00", "format": "%Y.%m.%d %H:%M:%S", "timezone": "Asia/Kolkata"}})",
            R"({})", R"({"$date": "2024-03-05T19:30:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27 09:20:00", "format": "%Y.%m.%d %H:%M:%S"}})", R"({})",
                "", 241},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27"}})", R"({})",
                R"({"$date": "2025-03-27T00:00:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27T09:20:00+05:30"}})", R"({})",
                R"({"$date": "2025-03-27T03:50:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": null, "onNull": "n"}})", R"({})", R"("n")"},
        ExprRow{R"({"$dateFromString": {"dateString": 5}})", R"({})", "", 241},
        ExprRow{
            R"({"$dateToString": {"date": {"$date": "2025-03-27T03:50:00Z"}, "format": "%Y.%m.%d %H:%M:%S", "timezone": "Asia/Kolkata"}})",
            R"({})", R"("2025.03.27 09:20:00")"},
        ExprRow{R"({"$dateToString": {"date": {"$date": "2025-03-27T03:50:00.123Z"}, "format": "%j %u %L %%"}})",
                R"({})", R"("086 4 123 %")"},
        ExprRow{R"({"$dateToString": {"date": "$d", "format": "%Y"}})", R"({})", "null"},
        ExprRow{R"({"$dateToString": {"date": {"$date": 0}, "timezone": "Europe/Paris"}})", R"({})", "", 40485},
        ExprRow{R"({"$isoDayOfWeek": {"$date": "2024-03-10T12:00:00Z"}})", R"({})", "7"},
        ExprRow{R"({"$isoDayOfWeek": {"date": {"$date": "2024-03-10T20:00:00Z"}, "timezone": "Asia/Kolkata"}})",
                R"({})", "1"},
        ExprRow{R"({"$month": {"$date": "2024-03-10T12:00:00Z"}})", R"({})", "3"},
        ExprRow{R"({"$year": {"date": {"$date": "2024-12-31T20:00:00Z"}, "timezone": "+0530"}})", R"({})", "2025"},
        ExprRow{R"({"$dateAdd": {"startDate": {"$date": "2024-01-31T00:00:00Z"}, "unit": "month", "amount": 1}})",
                R"({})", R"({"$date": "2024-02-29T00:00:00Z"})"},
        ExprRow{
            R"({"$dateDiff": {"startDate": {"$date": "2024-01-31T00:00:00Z"}, "endDate": {"$date": "2024-02-01T00:00:00Z"}, "unit": "month"}})",
            R"({})", R"({"$numberLong": "1"})"},
        ExprRow{R"({"$dateToParts": {"date": {"$date": "2024-03-05T20:00:00Z"}, "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"year": 2024, "month": 3, "day": 6, "hour": 1, "minute": 30, "second": 0, "millisecond": 0})"},
        ExprRow{
            R"({"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": {"$toDate": {"$subtract": [{"$toLong": "$_id"}, {"$mod": [{"$toLong": "$_id"}, 60000]}]}}}})",
            R"({"_id": {"$date": "2024-03-05T09:20:42.500Z"}})", R"("2024-03-05 09:20")"},
        ExprRow{R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": 9000000000000000000}})", R"({})",
                "", 15},
        ExprRow{R"({"$dateFromParts": {"year": 10000}})", R"({})", "", 31034},
        ExprRow{R"({"$toDate": 1e300})", R"({})", "", 241},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": 0}, "unit": "week", "binSize": 99999999999}})", R"({})", "", 2},
        ExprRow{R"({"$dateFromParts": {"year": 2024, "month": 3, "day": 6, "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"$date": "2024-03-05T18:30:00Z"})"},
        ExprRow{R"({"$month": {"date": {"$date": 0}, "tz": "UTC"}})", R"({})", "", 40535}));

}  // namespace
}  // namespace docstore::query
