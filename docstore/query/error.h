#pragma once
// Errors of the query engine. Every failure a client can cause (bad filter, bad update, bad
// pipeline, an expression that fails at run time) is a docstore::query::Error carrying the server
// error code and code name the command reply must show ({ok:0, errmsg, code, codeName}).
#include <stdexcept>
#include <string>
#include <string_view>

namespace docstore::query {

namespace codes {
inline constexpr int BadValue = 2;
inline constexpr int FailedToParse = 9;
inline constexpr int TypeMismatch = 14;
inline constexpr int Overflow = 15;
inline constexpr int PathNotViable = 28;
inline constexpr int CannotBackfillArray = 34;
inline constexpr int ConflictingUpdateOperators = 40;
inline constexpr int DollarPrefixedFieldName = 52;
inline constexpr int InvalidIdField = 53;
inline constexpr int ImmutableField = 66;
inline constexpr int ExceededMemoryLimit = 146;
inline constexpr int InvalidPipelineOperator = 168;
inline constexpr int ConversionFailure = 241;
inline constexpr int QueryExceededMemoryLimitNoDiskUseAllowed = 292;
inline constexpr int BSONObjectTooLarge = 10334;
inline constexpr int LimitZero = 15958;
inline constexpr int UndefinedVariable = 17276;
inline constexpr int ProjectionMixing = 31254;
inline constexpr int UnknownStage = 40324;
inline constexpr int UnknownField = 40415;
inline constexpr int InvalidRegex = 51091;
inline constexpr int Location16554 = 16554;  // arithmetic on a non-number
inline constexpr int Location16608 = 16608;  // division by zero
inline constexpr int Location40081 = 40081;  // $in needs an array
inline constexpr int Location17124 = 17124;  // $size needs an array
inline constexpr int Location28651 = 28651;  // $arrayElemAt needs an array
inline constexpr int Location16702 = 16702;  // $concat needs strings
inline constexpr int Location40485 = 40485;  // unknown time zone
// A stage past the command's memory limit (memory.h): one document's $lookup array, $facet's output.
inline constexpr int LookupTooLarge = 4568;
inline constexpr int FacetTooLarge = 4031700;
}  // namespace codes

// The code name for a code ("BadValue", "FailedToParse", ...; "Location<code>" for the
// numbered ones).
std::string code_name_for(int code);

// The first bytes of text (valid UTF-8), at most max of them, cut before a character that would
// not fit whole: an error message that quotes client text must stay valid UTF-8 itself, or the
// reply carrying it could not be read.
std::string clip_utf8(std::string_view text, size_t max);

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message)
      : std::runtime_error(message), code(code), code_name(code_name_for(code)) {}
  int code;
  std::string code_name;
};

}  // namespace docstore::query
