/*
 * Fetches the brokers' symbol lists over HTTPS and replaces the matching collections with their
 * rows. load_broker_files() takes the sources in turn: two single CSV files through
 * load_csv_source(), then a zip archive of several lists through load_icici(). A list is unpacked
 * under a size cap, checked and parsed in full before load_rows() touches its collection, so a bad
 * file leaves the old rows in place. The helpers throw; the two load functions catch, write the
 * reason and count it, so that one failed source does not hold up the next.
 */
#include "Crons/symbol_master_sync/broker_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/http/http.h"
#include "core/mongo/replace.h"

namespace symbol_master_sync {

namespace fs = std::filesystem;

// ---- files and formats ----

std::string gunzip(const std::string& data, size_t max_bytes) {
  std::string out;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and verify the gzip trailer,
  // instead of a plain zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("gzip: cannot start inflating");
  // Made only after a successful start, so inflateEnd runs on every later exit, throws included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  // avail_in is a uInt; a larger size would be cut by the cast below and part of the input
  // silently dropped.
  if (data.size() > std::numeric_limits<uInt>::max()) throw std::runtime_error("gzip: the file is too large");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the unused rest of the buffer: with 65000 of 65536 bytes left, 536 are
    // appended. The cap is tested after each piece, so `out` exceeds it by at most one buffer.
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > max_bytes) throw std::runtime_error("gzip: unpacks past " + std::to_string(max_bytes) + " bytes");
    if (rc == Z_STREAM_END) {
      // A gzip file may be several members in a row. inflateReset() keeps next_in and avail_in, so
      // reading resumes right after the finished member; trailing bytes that are not gzip end in
      // an error.
      if (z.avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) throw std::runtime_error("gzip: cannot read the next member");
      continue;
    }
    // No input is left and the end was not reached. Empty data ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) throw std::runtime_error("gzip: the file is cut short");
    if (rc != Z_OK) throw std::runtime_error(std::string("gzip: ") + (z.msg ? z.msg : "not a gzip file"));
  }
}

std::string cleaned_name(const std::string& name) {
  // These are the ASCII characters that Python's strip() removes. Bytes of multi-byte UTF-8
  // characters fall outside the ranges and stay.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  // Outer blanks go first, then the quotes, so blanks inside the quotes are kept: ` "Token "`
  // becomes `Token ` with its last blank. A name of blanks or quotes alone becomes empty.
  size_t a = 0, b = name.size();
  while (a < b && blank(name[a])) a++;
  while (b > a && blank(name[b - 1])) b--;
  while (a < b && name[a] == '"') a++;
  while (b > a && name[b - 1] == '"') b--;
  return name.substr(a, b - a);
}

void check_header(const core::csv::CsvFile& csv, const std::string& source) {
  for (const auto& name : csv.header) {
    // Column names become document field names, where a leading "$" marks an operator and a zero
    // byte would end the name early.
    if (name.starts_with('$') || name.find('\0') != std::string::npos)
      throw std::runtime_error(source + ": the column name \"" + name.substr(0, name.find('\0')) +
                               "\" cannot be a field name");
  }
}

void write_file_atomically(const fs::path& dir, const std::string& name, const std::string& data) {
  const fs::path final_path = dir / name;
  // Lies in the target folder so that the rename stays within one file system and swaps the file
  // in one step: a reader finds the old content or the new, not a part. With pid 4242,
  // "complete.csv" is first written as ".complete.csv.4242.tmp".
  const fs::path tmp = dir / ("." + name + "." + std::to_string(::getpid()) + ".tmp");
  ::unlink(tmp.c_str());
  // O_EXCL demands a new file, which is why a leftover of the same name is unlinked first; a link
  // at that name is not followed.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
  size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than offered, so the loop goes on from `done`.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // close() can report a late write error, so it comes first, and a failure there skips the rename
  // and keeps the old file.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + final_path.string());
  }
}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::http::Response download(const BrokerFiles& f, const std::string& host, const char* path) {
  core::http::Request rq;
  rq.url = "https://" + host + path;
  rq.ca_file = f.ca_file;
  rq.timeout = f.timeout;
  rq.timeout_per_read = true;
  rq.follow_redirects = true;
  rq.max_body = kMaxDownloadBytes;
  // Returns an answer of any HTTP status; the callers test for 200.
  return core::http::perform(rq);
}

// The rows of a CSV text, refused when they cannot become documents.
core::csv::CsvFile parse_rows(const std::string& text, const std::string& source) {
  // Comes before parsing because BSON strings must be UTF-8.
  if (!core::csv::valid_utf8(text)) throw std::runtime_error(source + " is not UTF-8 text");
  auto csv = core::csv::parse_file(text, source, core::csv::LongRows::Refuse);
  check_header(csv, source);
  return csv;
}

// Replaces the collection with the file's rows, or throws leaving it as it was.
void load_rows(const core::mongo::Database& db, const std::string& collection, const core::csv::CsvFile& csv,
               const std::string& source) {
  // A file with only a header would otherwise replace the collection with nothing.
  if (csv.rows.empty()) throw std::runtime_error(source + " has no data row");
  core::mongo::replace_collection(db, collection, core::csv::row_documents(csv));
}

// A private folder (mode 0700) removed with its contents at the end of the scope.
class PrivateDir {
 public:
  PrivateDir() {
    // mkdtemp() writes the chosen name over the X's in this buffer, so path_ is taken from it
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "symbol_master_sync.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a private temporary folder");
    path_ = tmpl;
  }
  ~PrivateDir() {
    // With an error_code a failed removal is ignored rather than thrown from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The expected members of the archive, by exact name, into dir; each capped. Throws on a
// damaged archive.
void extract_expected(const fs::path& zip_path, const fs::path& dir) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot open " + std::string(local_zip_file) + ": " + text);
  }
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
  for (const char* name : expected_files) {
    // Files are written under names from expected_files, so a path stored in the archive cannot
    // choose where data lands. A member that is absent is skipped here and reported by
    // load_icici().
    zip_int64_t index = zip_name_locate(z, name, 0);
    if (index < 0) continue;
    zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (!zf) throw std::runtime_error(std::string("cannot open member ") + name + ": " + zip_strerror(z));
    std::string data;
    char buf[1 << 16];
    zip_int64_t n;
    while ((n = zip_fread(zf, buf, sizeof buf)) > 0) {
      data.append(buf, static_cast<size_t>(n));
      // Counts the bytes really unpacked, so the cap does not depend on the size the archive
      // declares.
      if (data.size() > kMaxMemberBytes) {
        zip_fclose(zf);
        throw std::runtime_error(std::string("member ") + name + " unpacks past " + std::to_string(kMaxMemberBytes) +
                                 " bytes");
      }
    }
    // The error text belongs to zf and must be copied before zip_fclose() frees it.
    std::string ferr = n < 0 ? zip_file_strerror(zf) : "";
    zip_fclose(zf);
    if (n < 0) throw std::runtime_error(std::string("cannot read member ") + name + ": " + ferr);
    write_file_atomically(dir, name, data);
  }
}

// ---- the three sources ----

// Upstox and Groww: true when the collection was replaced.
bool load_csv_source(const core::mongo::Database& db, const BrokerFiles& f, const std::string& label,
                     const std::string& host, const char* path, bool gzipped, const std::string& collection,
                     std::ostream& err) {
  try {
    auto rs = download(f, host, path);
    if (rs.status != 200) throw std::runtime_error("the download answered HTTP status " + std::to_string(rs.status));
    std::string text;
    if (gzipped) {
      // The download is saved before unpacking, so it remains in work_dir even when gunzip()
      // throws.
      write_file_atomically(f.work_dir, "complete.csv.gz", rs.body);
      text = gunzip(rs.body);
      write_file_atomically(f.work_dir, "complete.csv", text);
    } else {
      write_file_atomically(f.work_dir, "instrument.csv", rs.body);
      // Must follow the write above, since the move takes the body's content.
      text = std::move(rs.body);
    }
    const std::string name = gzipped ? "complete.csv" : "instrument.csv";
    load_rows(db, collection, parse_rows(text, name), name);
    return true;
  } catch (const std::exception& e) {
    err << label << " file not loaded, " << collection << " keeps its rows: " << e.what() << std::endl;
    return false;
  }
}

// ICICI Direct: the number of failures (the archive, or each member that did not load).
int load_icici(const core::mongo::Database& db, const BrokerFiles& f, std::ostream& out, std::ostream& err) {
  core::http::Response rs;
  try {
    rs = download(f, f.icici_host, kIciciPath);
  } catch (const std::exception& e) {
    err << "ICICI Direct archive not downloaded: " << e.what() << std::endl;
    return 1;
  }
  if (rs.status != 200) {
    out << "Failed to download file. Status code: " << rs.status << std::endl;
    return 1;
  }
  int failures = 0;
  try {
    // Lives inside the try block, so the folder is removed on success and on a throw alike.
    PrivateDir dir;
    write_file_atomically(dir.path(), local_zip_file, rs.body);
    // The archive is on disk now; its bytes need not stay in memory while the members are
    // unpacked.
    rs.body = std::string();
    out << "Downloaded " << local_zip_file << std::endl;
    extract_expected(dir.path() / local_zip_file, dir.path());
    out << "Extracted files from " << local_zip_file << std::endl;
    static const std::pair<const char*, const char*> kCollections[] = {
        {"FONSEScripMaster", "NFOICICI"}, {"CDNSEScripMaster", "CDSICICI"}, {"NSEScripMaster", "NSEICICI"}};
    for (const auto& [stem, collection] : kCollections) {
      const std::string txt = std::string(stem) + ".txt", csv_name = std::string(stem) + ".csv";
      // A missing member is noted on `out` but not counted as a failure.
      if (!fs::exists(dir.path() / txt)) {
        out << "Expected file " << txt << " not found." << std::endl;
        continue;
      }
      // Caught per member: if one of three is bad, the other two still load and the result is 1.
      try {
        // The copy in minimal quoting, then the rows read back from it.
        std::string copy;
        for (const auto& rec : core::csv::parse_records(read_file(dir.path() / txt)))
          copy += core::csv::format_record(rec);
        write_file_atomically(dir.path(), csv_name, copy);
        auto rows = parse_rows(read_file(dir.path() / csv_name), csv_name);
        for (auto& name : rows.header) name = cleaned_name(name);
        // Checked again because cleaning can uncover a bad name: " $id" passes the check in
        // parse_rows() and becomes "$id".
        check_header(rows, csv_name);
        load_rows(db, collection, rows, csv_name);
        out << "Data from " << csv_name << " inserted into MongoDB collection " << collection << std::endl;
      } catch (const std::exception& e) {
        err << csv_name << " not loaded, " << collection << " keeps its rows: " << e.what() << std::endl;
        failures++;
      }
    }
  } catch (const std::exception& e) {
    err << "ICICI Direct archive not loaded: " << e.what() << std::endl;
    failures++;
  }
  return failures;
}

}  // namespace

// Returns the failures of all sources added up, 0 when none failed: one CSV source and two archive
// members that did not load give 3.
int load_broker_files(const core::mongo::Database& db, const BrokerFiles& f, std::ostream& out, std::ostream& err) {
  int failed = 0;
  if (!load_csv_source(db, f, "Upstox", f.upstox_host, kUpstoxPath, true, "Raroduviru_complete", err)) failed++;
  out << "https://" << f.groww_host << kGrowwPath << std::endl;
  if (!load_csv_source(db, f, "Groww", f.groww_host, kGrowwPath, false, "Groww_Token", err)) failed++;
  failed += load_icici(db, f, out, err);
  return failed;
}

}  // namespace symbol_master_sync
