#pragma once
// The one path from every program to MongoDB: a thin RAII layer over libmongoc. Client owns a
// mongoc client pool created from a connection string without contacting the server; Database
// and Collection are light handles (a shared Client plus names) that are cheap to copy and safe
// to use from any thread: each operation takes a client from the pool and gives it back.
//
// Errors are mapped in one place: an error the server returned (command ok:0, write errors,
// write-concern errors, refused credentials) is OperationFailure with the server's code; a
// transport failure (no server selectable, a broken stream) is ConnectionFailure; a request the
// driver refuses before sending (an update without operators, invalid BSON) is plain Error. No
// error text carries the connection string or a password.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.h"

namespace core::mongo {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The server returned an error. code() is the server's error code (11000 for a duplicate key).
class OperationFailure : public Error {
 public:
  OperationFailure(const std::string& what, int code, core::Document details = {})
      : Error(what, code), details_(std::move(details)) {}
  bool is_duplicate_key() const { return code() == 11000 || code() == 11001 || code() == 12582; }
  // The server's reply (or the failed write's error document), when there is one.
  const core::Document& details() const { return details_; }

 private:
  core::Document details_;
};

// The server could not be reached, or the connection failed during the operation.
class ConnectionFailure : public Error {
 public:
  using Error::Error;
};

struct WriteError {
  size_t index = 0;  // position of the failed write in the request
  int code = 0;
  std::string message;
};

struct BulkResult {
  int64_t inserted = 0;
  int64_t matched = 0;
  int64_t modified = 0;
  int64_t deleted = 0;
  int64_t upserted = 0;
  std::vector<std::pair<size_t, core::Value>> upserted_ids;  // (request index, _id)
  std::vector<WriteError> write_errors;
};

// Some writes of insert_many or a bulk failed. code() is the first write error's code (so
// is_duplicate_key() tells a duplicate among them); result() says what was applied.
class BulkWriteError : public OperationFailure {
 public:
  BulkWriteError(const std::string& what, int code, BulkResult result, core::Document details = {})
      : OperationFailure(what, code, std::move(details)), result_(std::move(result)) {}
  const BulkResult& result() const { return result_; }
  const std::vector<WriteError>& write_errors() const { return result_.write_errors; }

 private:
  BulkResult result_;
};

struct FindOptions {
  std::optional<core::Document> projection;
  std::optional<core::Document> sort;
  int64_t skip = 0;
  int64_t limit = 0;       // 0: no limit
  int32_t batch_size = 0;  // 0: the server's default
};

struct UpdateResult {
  int64_t matched = 0;
  int64_t modified = 0;
  std::optional<core::Value> upserted_id;
};

struct InsertManyResult {
  int64_t inserted = 0;
  std::vector<core::Value> inserted_ids;  // of every document sent, in order
};

struct FindAndModifyOptions {
  std::optional<core::Document> sort;
  std::optional<core::Document> projection;
  bool upsert = false;
  bool return_new = false;  // false: the document as it was before the change
};

class Database;
class Collection;

class Client {
 public:
  // Parses the connection string and creates the pool; contacts no server. Throws Error (with
  // the driver's reason, never the string itself) when the string is invalid.
  explicit Client(const std::string& uri);

  Database database(std::string name) const;
  std::vector<std::string> list_database_names() const;
  // Commands sent through this client so far (every operation is one or more); for benchmarks.
  int64_t commands_sent() const;
  void drop_database(const std::string& name) const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }
  bool operator==(const Client& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class Database {
 public:
  Database(Client client, std::string name);

  const std::string& name() const { return name_; }
  const Client& client() const { return client_; }

  Collection collection(std::string name) const;
  // Runs a command on this database; returns the server's reply. ok:0 throws OperationFailure.
  core::Document run_command(const core::Document& command) const;
  std::vector<std::string> list_collection_names(const core::Document& filter = {}) const;
  Collection create_collection(std::string name, const core::Document& options = {}) const;
  // A read-only view of view_on through pipeline.
  void create_view(const std::string& name, const std::string& view_on, const core::Array& pipeline) const;
  void drop() const;

 private:
  Client client_;
  std::string name_;
};

class Bulk;

class Collection {
 public:
  Collection(Database db, std::string name);

  const std::string& name() const { return name_; }
  const Database& database() const { return db_; }

  // A handle on the same collection whose writes ask for {j: journal} (false: acknowledged
  // without waiting for the journal sync; for high-rate data that can be derived again).
  Collection with_journal(bool journal) const;

  std::vector<core::Document> find(const core::Document& filter = {}, const FindOptions& opts = {}) const;
  // Streams the results without holding them all; fn runs while a pooled client is held.
  void for_each(const core::Document& filter, const FindOptions& opts,
                const std::function<void(const core::Document&)>& fn) const;
  std::optional<core::Document> find_one(const core::Document& filter = {}, const FindOptions& opts = {}) const;

  // Returns the _id (an ObjectId is added first when the document has none).
  core::Value insert_one(const core::Document& doc) const;
  // Nothing is sent for an empty list. Failed writes throw BulkWriteError.
  InsertManyResult insert_many(const std::vector<core::Document>& docs, bool ordered = true) const;

  // update is an operator document ({"$set": ...}) or an aggregation pipeline.
  UpdateResult update_one(const core::Document& filter, const core::Document& update, bool upsert = false) const;
  UpdateResult update_one(const core::Document& filter, const core::Array& pipeline, bool upsert = false) const;
  UpdateResult update_many(const core::Document& filter, const core::Document& update, bool upsert = false) const;
  UpdateResult update_many(const core::Document& filter, const core::Array& pipeline, bool upsert = false) const;
  UpdateResult replace_one(const core::Document& filter, const core::Document& replacement, bool upsert = false) const;
  int64_t delete_one(const core::Document& filter) const;
  int64_t delete_many(const core::Document& filter) const;

  std::optional<core::Document> find_one_and_update(const core::Document& filter, const core::Document& update,
                                                    const FindAndModifyOptions& opts = {}) const;
  std::optional<core::Document> find_one_and_delete(const core::Document& filter,
                                                    const FindAndModifyOptions& opts = {}) const;

  // The driver's count (an aggregate with $match/$group); skip and limit of 0 are not sent.
  int64_t count_documents(const core::Document& filter = {}, int64_t skip = 0, int64_t limit = 0) const;
  int64_t estimated_document_count() const;
  std::vector<core::Document> aggregate(const core::Array& pipeline, bool allow_disk_use = false,
                                        int32_t batch_size = 0) const;
  core::Array distinct(const std::string& field, const core::Document& filter = {}) const;

  // Dropping a collection that does not exist is not an error.
  void drop() const;

  // The writes through this handle's methods that can change or remove stored documents
  // (updates, replacements, deletes, find-and-modify, a bulk write holding any of them, a drop)
  // that this client has begun or finished on the collection, from any thread: each counts once
  // as it starts and once as it ends, failed or not. An unchanged count between two moments means
  // no such write overlapped them, so what a reader read of the stored documents before the first
  // still stands. Not counted: inserts, run_command, an aggregation's $out or $merge, and the
  // writes of other clients.
  int64_t changes() const;
  // keys such as {"Token": 1}; options such as {"unique": true, "name": "..."}. Returns the
  // index name (field_dir_field_dir when options give none).
  std::string create_index(const core::Document& keys, const core::Document& options = {}) const;

  // A builder for many writes in one call (ordered: stop at the first failed write).
  Bulk bulk(bool ordered = true) const;

 private:
  friend class Bulk;
  Database db_;
  std::string name_;
  std::optional<bool> journal_;
};

// Collects writes and sends them together in execute(); the builder holds no connection.
class Bulk {
 public:
  Bulk& insert_one(core::Document doc);
  Bulk& update_one(core::Document filter, core::Document update, bool upsert = false);
  Bulk& update_many(core::Document filter, core::Document update, bool upsert = false);
  Bulk& replace_one(core::Document filter, core::Document replacement, bool upsert = false);
  Bulk& delete_one(core::Document filter);
  Bulk& delete_many(core::Document filter);

  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  // Sends the writes (nothing when empty) and clears the builder. Failed writes throw
  // BulkWriteError carrying what was applied.
  BulkResult execute();

 private:
  friend class Collection;
  Bulk(Collection coll, bool ordered) : coll_(std::move(coll)), ordered_(ordered) {}
  enum class Kind { Insert, UpdateOne, UpdateMany, ReplaceOne, DeleteOne, DeleteMany };
  struct Op {
    Kind kind;
    core::Document a;  // document or filter
    core::Document b;  // update or replacement
    bool upsert = false;
  };
  Collection coll_;
  bool ordered_;
  std::vector<Op> ops_;
};

}  // namespace core::mongo
