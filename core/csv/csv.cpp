/*
 * Turns CSV text into records, rows and documents, and writes records back as text. Reading goes
 * in layers: read_csv_file loads the bytes, parse_file matches the records of parse_records
 * against the header, and row_documents makes the result into documents. format_record goes the
 * other way and quotes so that parse_records gets the same cells back. valid_utf8 stands apart:
 * the reader does not call it and passes bytes through unchecked. No state is kept between calls.
 */
#include "core/csv/csv.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace core::csv {

std::vector<std::vector<std::string>> parse_records(std::string_view text) {
  // StartRecord and StartField differ only at a line end: the first gives no record, the second
  // closes one with an empty last cell, so "a,\n" gives the cells "a" and "".
  enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string cell;
  State st = State::StartRecord;
  size_t i = 0;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // byte order mark
  // Moved-from strings and vectors have no promised content, so both are cleared before they are
  // filled again.
  auto end_record = [&] {
    rec.push_back(std::move(cell));
    cell.clear();
    records.push_back(std::move(rec));
    rec.clear();
  };
  for (; i < text.size(); i++) {
    const char c = text[i];
    const bool newline = c == '\n' || c == '\r';
    // CR LF ends a record once.
    auto eat_crlf = [&] {
      // Steps onto the LF, and the loop's own i++ then passes it. Without this the LF would be
      // seen as a line end of its own.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
    };
    switch (st) {
      case State::StartRecord:
        if (newline) {  // a blank line gives no record
          eat_crlf();
          continue;
        }
        // The first character of a record follows the rules for the first character of any cell.
        st = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '"') {
          st = State::InQuoted;
        } else if (c == ',') {
          rec.push_back(std::move(cell));
          cell.clear();
        } else if (newline) {
          end_record();
          eat_crlf();
          st = State::StartRecord;
        } else {
          cell += c;
          st = State::InField;
        }
        break;
      case State::InField:
        if (c == ',') {
          rec.push_back(std::move(cell));
          cell.clear();
          st = State::StartField;
        } else if (newline) {
          end_record();
          eat_crlf();
          st = State::StartRecord;
        } else {
          cell += c;
        }
        break;
      // Commas and line breaks are kept as they come here, CR LF included; only a quote can leave
      // this state.
      case State::InQuoted:
        if (c == '"') st = State::QuoteInQuoted;
        else cell += c;
        break;
      case State::QuoteInQuoted:
        // A quote inside a quoted cell is undecided until the next character: in "a""b" the second
        // of the pair makes it a literal quote, and the cell is a"b.
        if (c == '"') {
          cell += '"';
          st = State::InQuoted;
        } else if (c == ',') {
          rec.push_back(std::move(cell));
          cell.clear();
          st = State::StartField;
        } else if (newline) {
          end_record();
          eat_crlf();
          st = State::StartRecord;
        } else {
          cell += c;  // text after the closing quote joins the cell
          st = State::InField;
        }
        break;
    }
  }
  // Text that ends just after a closing quote is in QuoteInQuoted, so it is complete and passes.
  if (st == State::InQuoted) throw std::runtime_error("unterminated quoted cell");
  // Closes a last record that has no line end. After a final line end the state is StartRecord and
  // nothing is added.
  if (st != State::StartRecord) end_record();
  return records;
}

CsvFile parse_file(std::string_view text, const std::string& source, LongRows long_rows) {
  std::vector<std::vector<std::string>> records;
  try {
    records = parse_records(text);
  } catch (const std::runtime_error& e) {
    // parse_records does not know where its text came from, so the source is added here.
    throw std::runtime_error(std::string(e.what()) + " in " + source);
  }
  // Reached for empty text and for text of blank lines alone. The check also keeps records[0] and
  // size() - 1 below in range.
  if (records.empty()) throw std::runtime_error("no header row in " + source);
  CsvFile out;
  out.header = std::move(records[0]);
  out.rows.reserve(records.size() - 1);
  for (size_t r = 1; r < records.size(); r++) {
    auto& cells = records[r];
    if (cells.size() > out.header.size()) {
      // The number counts records with the header as 1, so blank lines and line breaks inside
      // cells make it differ from the line in the file.
      if (long_rows == LongRows::Refuse)
        throw std::runtime_error("row " + std::to_string(r + 1) + " of " + source + " has " +
                                 std::to_string(cells.size()) + " cells, the header " +
                                 std::to_string(out.header.size()));
      out.skipped++;
      continue;
    }
    // Starts with every cell missing; a short row fills only the front, and each row ends up as
    // long as the header, which row_documents relies on.
    std::vector<std::optional<std::string>> row(out.header.size());
    for (size_t c = 0; c < cells.size(); c++) row[c] = std::move(cells[c]);
    out.rows.push_back(std::move(row));
  }
  return out;
}

CsvFile read_csv_file(const std::string& path, LongRows long_rows) {
  // Binary mode keeps the line ends as they are in the file, since parse_records handles CR and LF
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return parse_file(ss.str(), path, long_rows);
}

std::vector<core::Document> row_documents(const CsvFile& csv) {
  // Where each name lands: the first column of that name; a later one of the same name only
  // overwrites the value there.
  std::vector<size_t> slot(csv.header.size());
  std::vector<size_t> first;  // header column of each distinct name, in order
  {
    // The keys are views into csv.header, which does not change while the map lives.
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t c = 0; c < csv.header.size(); c++) {
      // emplace leaves an existing entry alone, so a repeated name gets the slot of its first
      // column. The header k,x,k gives slot 0,1,0 and first 0,1.
      auto [it, fresh] = seen.emplace(csv.header[c], first.size());
      if (fresh) first.push_back(c);
      slot[c] = it->second;
    }
  }
  const bool distinct = first.size() == csv.header.size();
  std::vector<core::Document> docs;
  docs.reserve(csv.rows.size());
  for (const auto& row : csv.rows) {
    core::Document d;
    d.reserve(first.size());
    if (distinct) {
      for (size_t c = 0; c < csv.header.size(); c++)
        d.append(csv.header[c], row[c] ? core::Value(*row[c]) : core::Value(nullptr));
    } else {
      std::vector<const std::optional<std::string>*> cell(first.size());
      // Goes left to right, so the last column of a name wins, even when a short row lacks that
      // cell and the value becomes null.
      for (size_t c = 0; c < csv.header.size(); c++) cell[slot[c]] = &row[c];
      for (size_t s = 0; s < first.size(); s++)
        d.append(csv.header[first[s]], *cell[s] ? core::Value(**cell[s]) : core::Value(nullptr));
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string format_record(const std::vector<std::string>& cells) {
  std::string out;
  // Written bare, this record would be a blank line, which parse_records drops.
  if (cells.size() == 1 && cells[0].empty()) return "\"\"\r\n";
  for (size_t i = 0; i < cells.size(); i++) {
    if (i) out += ',';
    const std::string& c = cells[i];
    // Leading or trailing blanks need no quotes, because the reader keeps them as text.
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

// Decodes each sequence to its code point and checks that. The bytes E2 82 B9 give 0x2, then 0x82,
// then 0x20B9, which is in range for three bytes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    // Refuses a code point that fits a shorter form: C0 AF decodes to 0x2F, which needs one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace core::csv
