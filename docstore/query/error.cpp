/*
 * Maps error codes to the names a reply shows and shortens text to a byte limit without splitting
 * a UTF-8 character.
 */
#include "docstore/query/error.h"

namespace docstore::query {

std::string code_name_for(int code) {
  switch (code) {
    case 2:
      return "BadValue";
    case 9:
      return "FailedToParse";
    case 14:
      return "TypeMismatch";
    case 15:
      return "Overflow";
    case 28:
      return "PathNotViable";
    case 34:
      return "CannotBackfillArray";
    case 40:
      return "ConflictingUpdateOperators";
    case 52:
      return "DollarPrefixedFieldName";
    case 53:
      return "InvalidIdField";
    case 54:
      return "NotSingleValueField";
    case 66:
      return "ImmutableField";
    case 72:
      return "InvalidOptions";
    case 146:
      return "ExceededMemoryLimit";
    case 168:
      return "InvalidPipelineOperator";
    case 241:
      return "ConversionFailure";
    case 292:
      return "QueryExceededMemoryLimitNoDiskUseAllowed";
    case 10334:
      return "BSONObjectTooLarge";
    case 40415:
      return "Location40415";
    default:
      // A code without a case still gets a usable name: 16554 gives "Location16554".
      return "Location" + std::to_string(code);
  }
}

// Steps back from the limit to the start of a character. For "aé" (3 bytes) and max 2, byte 2 is a
// continuation byte, so n drops to 1 and "a" is returned.
std::string clip_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // inside a character
  return std::string(text.substr(0, n));
}

}  // namespace docstore::query
