#pragma once
// CSV files as the jobs read and write them: the comma dialect with double-quote quoting, read by
// the rules of the dictionary reader the broker files were made for (a quote opens a quoted cell
// only at the start of a cell, "" inside one stands for a quote, a line break may sit inside one,
// text after a closing quote joins the cell; blank lines give no row), and written with minimal
// quoting and CR LF line ends. Everything here is plain computation and throws
// std::runtime_error on refused input.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.h"

namespace core::csv {

// What a row with more cells than the header has names does to the file.
enum class LongRows {
  Skip,    // the row is left out and counted in CsvFile::skipped
  Refuse,  // the whole file is refused
};

// Header names and rows of cell texts (std::nullopt for cells a short row lacks).
struct CsvFile {
  std::vector<std::string> header;
  std::vector<std::vector<std::optional<std::string>>> rows;
  size_t skipped = 0;
};

// The records of a text, blank lines left out. A byte order mark at the start is skipped.
// Throws for a text that ends inside a quoted cell.
std::vector<std::vector<std::string>> parse_records(std::string_view text);

// The first record is the header, every later one a row. Throws for text without a header row,
// a text ending inside a quoted cell, and (LongRows::Refuse) a row longer than the header.
// `source` names the text in error messages.
CsvFile parse_file(std::string_view text, const std::string& source, LongRows long_rows = LongRows::Skip);
// The same for a file; also throws when it cannot be read.
CsvFile read_csv_file(const std::string& path, LongRows long_rows = LongRows::Skip);

// One document per row, in file order: each header name with the row's cell (null when the row
// lacks it). A name the header holds twice keeps its first place and takes the later cell.
std::vector<core::Document> row_documents(const CsvFile& csv);

// One record in minimal quoting: a cell is quoted only when it holds a comma, a quote, CR or LF
// (quotes doubled); a record of one empty cell is written as "". Ends with CR LF.
std::string format_record(const std::vector<std::string>& cells);

// Whether text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace core::csv
