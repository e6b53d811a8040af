#pragma once
// Calendar arithmetic for the date operators. Zones: "UTC", "GMT", "Z", "+HH:MM", "+HHMM", "+HH",
// "Asia/Kolkata" (and its old name "Asia/Calcutta", fixed +05:30) — every supported zone is a
// fixed offset. Other names are refused (40485). Internal.
#include <cstdint>
#include <optional>
#include <string>

namespace docstore::query::dates {

// Offset of the zone from UTC in milliseconds; throws Error 40485 for an unknown zone.
int64_t zone_offset_ms(const std::string& tz);

struct Parts {
  int64_t year;
  int month, day, hour, minute, second, millisecond;
  int day_of_week;      // 1 = Sunday .. 7 = Saturday
  int day_of_year;      // 1..366
  int iso_day_of_week;  // 1 = Monday .. 7 = Sunday
  int iso_week;
  int64_t iso_year;
  int week;  // %U: weeks starting on Sunday, 0..53
};

int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
Parts parts(int64_t ms_utc, int64_t offset_ms);
// weeks = false leaves iso_week, iso_year and week unset (cheaper).
Parts parts(int64_t ms_utc, int64_t offset_ms, bool weeks);
// Local calendar fields to a UTC instant (fields may overflow: month 14, day 0, ...).
int64_t from_parts(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t ms,
                   int64_t offset_ms);
int64_t from_iso_parts(int64_t iso_year, int64_t iso_week, int64_t iso_dow, int64_t hour, int64_t minute,
                       int64_t second, int64_t ms, int64_t offset_ms);

// Throws Error 18536 (unknown % directive) .
std::string format(const std::string& fmt, int64_t ms_utc, int64_t offset_ms);
// nullopt when the text does not match (the caller raises 241 or uses onError).
// fmt empty: ISO 8601 forms. A zone written in the text overrides offset_ms.
std::optional<int64_t> parse(const std::string& text, const std::string& fmt, int64_t offset_ms);

// Non-empty formats made only of %Y %m %d %H %M %S %L, %% and literal characters ("plain" formats) read and
// write calendar fields directly: no zone, no week arithmetic, no instant in between. A text read
// with a plain format and written with another gives what parse() then format() at offset 0 give.
struct Fields {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
bool plain_format(const std::string& fmt);
// fmt must be plain. nullopt exactly where parse(text, fmt, 0) returns nullopt; the fields are
// those of the instant parse() returns.
std::optional<Fields> parse_plain(const std::string& text, const std::string& fmt);
// fmt must be plain; f as parse_plain gives them (year 0..9999). Same text as format() of the instant.
std::string format_plain(const std::string& fmt, const Fields& f);

// unit: year quarter month week day hour minute second millisecond. Throws Error 2 on another.
int64_t trunc(int64_t ms_utc, const std::string& unit, int64_t bin_size, int64_t offset_ms, int start_of_week);
int64_t add(int64_t ms_utc, const std::string& unit, int64_t amount, int64_t offset_ms);
int64_t diff(int64_t start_ms, int64_t end_ms, const std::string& unit, int64_t offset_ms, int start_of_week);
// "sunday"/"sun"... -> 1..7 (Sunday = 1); throws Error 2.
int weekday_number(const std::string& name);
std::string iso_string(int64_t ms_utc);

}  // namespace docstore::query::dates
