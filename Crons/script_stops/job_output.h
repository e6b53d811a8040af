#pragma once
// What the jobs print of the store's answers, in the forms the scheduler's logs have always shown
// (the forms of the Python tools the operators read them with).
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace script_stops {

// The store's acknowledgement of one update:
// UpdateResult({'n': 1, 'nModified': 1, 'ok': 1.0, 'updatedExisting': True}, acknowledged=True)
std::string update_result_text(const core::mongo::UpdateResult& r);

// The rows as a table: a header of every field name in the order first met (`_id` left out),
// then one line per row led by its number from 0; columns right-aligned, two blanks apart, a
// missing field shown as NaN. No rows: "Empty DataFrame", "Columns: []", "Index: []".
std::string table_text(const std::vector<core::Document>& rows);

// A list of texts: ['a', 'b'].
std::string text_list(const std::vector<std::string>& items);

}  // namespace script_stops
