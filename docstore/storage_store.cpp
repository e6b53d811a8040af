// The store: its catalog, write scopes and their journal records, durability.
#include "docstore/storage.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <endian.h>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "docstore/crc32c.h"
#include "docstore/journal.h"
#include "docstore/query/compare.h"
#include "docstore/query/matcher.h"

namespace fs = std::filesystem;

#include "docstore/storage_internal.h"

namespace docstore {

using namespace storage_detail;

// ---- Store ----------------------------------------------------------------------------------

void Store::Barrier::enter() {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return !closing; });
  ++active;
}
void Store::Barrier::leave() {
  std::lock_guard lk(m);
  if (--active == 0) cv.notify_all();
}
void Store::Barrier::close() {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return !closing; });
  closing = true;
  cv.wait(lk, [&] { return active == 0; });
}
void Store::Barrier::open() {
  std::lock_guard lk(m);
  closing = false;
  cv.notify_all();
}

Store::Store(Options opts) : opts_(std::move(opts)) {
  if (opts_.memory) return;
  fs::create_directories(opts_.dbpath);
  std::string lock_path = opts_.dbpath + "/docstore.lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("the data folder " + opts_.dbpath + " is in use by another docstore");
  try {
    recover();
  } catch (...) {
    ::close(lock_fd_);  // a refused start leaves the folder free for the next try
    throw;
  }
  ckpt_thread_ = std::thread([this] { checkpoint_loop(); });
}

Store::~Store() {
  shutdown();
  journal_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Store::shutdown() {
  {
    std::lock_guard lk(stop_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (ckpt_thread_.joinable()) ckpt_thread_.join();
  if (journal_) journal_->sync_all();
}

CollPtr Store::get(const std::string& db, const std::string& name) const {
  std::shared_lock lk(catalog_mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(name);
  return c == d->second.end() ? nullptr : c->second;
}

std::vector<CollPtr> Store::list(const std::string& db) const {
  std::shared_lock lk(catalog_mu_);
  std::vector<CollPtr> out;
  auto d = dbs_.find(db);
  if (d != dbs_.end())
    for (auto& [n, c] : d->second) out.push_back(c);
  return out;
}

std::vector<std::string> Store::databases() const {
  std::shared_lock lk(catalog_mu_);
  std::vector<std::string> out;
  for (auto& [n, d] : dbs_)
    if (!d.empty()) out.push_back(n);
  return out;
}

CollPtr Store::create_locked(const std::string& db, const std::string& name, CollKind kind,
                             const core::Document& options) {
  auto& colls = dbs_[db];
  auto it = colls.find(name);
  if (it != colls.end()) return nullptr;
  auto c = std::make_shared<Collection>(db, name, kind, options);
  colls.emplace(name, c);
  if (journal_) journal_->append(encode_create(db, name, kind, options));
  return c;
}

bool Store::create(const std::string& db, const std::string& name, CollKind kind, const core::Document& options,
                   uint64_t* lsn) {
  refuse_if_full();
  barrier_.enter();
  bool ok;
  {
    std::unique_lock lk(catalog_mu_);
    ok = create_locked(db, name, kind, options) != nullptr;
    if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  }
  barrier_.leave();
  return ok;
}

bool Store::drop(const std::string& db, const std::string& name, uint64_t* lsn) {
  refuse_if_full();
  barrier_.enter();
  bool found = false;
  if (CollPtr c = get(db, name)) {
    std::lock_guard wl(c->write_mu);
    std::unique_lock lk(catalog_mu_);
    auto d = dbs_.find(db);
    if (d != dbs_.end()) {
      auto it = d->second.find(name);
      if (it != d->second.end() && it->second == c) {
        c->dropped = true;
        d->second.erase(it);
        if (d->second.empty()) dbs_.erase(d);
        found = true;
        if (journal_) journal_->append(encode_drop(db, name));
      }
    }
    if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  }
  barrier_.leave();
  return found;
}

int Store::rename(const std::string& db, const std::string& name, const std::string& to_db, const std::string& to_name,
                  bool drop_target, uint64_t* lsn) {
  if (db == to_db && name == to_name) return 20;
  refuse_if_full();
  barrier_.enter();
  int result = 0;
  while (true) {
    CollPtr src = get(db, name);
    CollPtr dst = get(to_db, to_name);
    if (!src) {
      result = 26;
      break;
    }
    if (src->kind == CollKind::kView || (dst && dst->kind == CollKind::kView)) {
      result = 166;
      break;
    }
    if (src->kind == CollKind::kTimeSeries) {
      result = 20;
      break;
    }
    if (dst && !drop_target) {
      result = 48;
      break;
    }
    // Writers of either side wait; std::lock orders the two locks against another rename.
    std::unique_lock<std::mutex> sl(src->write_mu, std::defer_lock), dl;
    if (dst) {
      dl = std::unique_lock<std::mutex>(dst->write_mu, std::defer_lock);
      std::lock(sl, dl);
    } else {
      sl.lock();
    }
    std::unique_lock lk(catalog_mu_);
    auto find_in = [&](const std::string& d, const std::string& n) -> CollPtr {
      auto di = dbs_.find(d);
      if (di == dbs_.end()) return nullptr;
      auto ci = di->second.find(n);
      return ci == di->second.end() ? nullptr : ci->second;
    };
    if (find_in(db, name) != src || find_in(to_db, to_name) != dst) continue;  // the catalog moved meanwhile
    CollPtr moved = src->moved_to(to_db, to_name);
    src->dropped = true;
    if (dst) dst->dropped = true;
    dbs_[to_db][to_name] = std::move(moved);
    auto& colls = dbs_[db];
    colls.erase(name);
    if (colls.empty()) dbs_.erase(db);
    if (journal_) journal_->append(encode_rename(db, name, to_db, to_name));
    break;
  }
  if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  barrier_.leave();
  return result;
}

uint64_t Store::log_indexes(const Collection& c) {
  if (!journal_) return 0;
  return journal_->append(encode_indexes(c));
}

bool Store::drop_database(const std::string& db, uint64_t* lsn) {
  bool any = false;
  for (auto& c : list(db)) any |= drop(db, c->name, lsn);
  return any;
}

Store::WriteScope::WriteScope(Store& store, const std::string& db, const std::string& name, bool create_it)
    : store_(store), db_(db), name_(name) {
  store_.refuse_if_full();
  store_.barrier_.enter();
  entered_ = true;
  while (true) {
    coll_ = store_.get(db, name);
    if (!coll_) {
      if (!create_it) return;
      std::unique_lock lk(store_.catalog_mu_);
      coll_ = store_.create_locked(db, name, CollKind::kCollection, {});
      if (!coll_) continue;  // created meanwhile
    }
    lock_ = std::unique_lock<std::mutex>(coll_->write_mu);
    if (!coll_->dropped) return;
    lock_.unlock();
  }
}

Collection* Store::WriteScope::create() {
  if (coll_) return coll_.get();
  while (true) {
    coll_ = store_.get(db_, name_);
    if (!coll_) {
      std::unique_lock lk(store_.catalog_mu_);
      coll_ = store_.create_locked(db_, name_, CollKind::kCollection, {});
      if (!coll_) continue;
    }
    lock_ = std::unique_lock<std::mutex>(coll_->write_mu);
    if (!coll_->dropped) return coll_.get();
    lock_.unlock();
  }
}

void Store::WriteScope::reserve(size_t bytes) {
  if (store_.journal_) rec_.reserve(Journal::kFrameBytes + 16 + db_.size() + name_.size() + bytes);
}

void Store::WriteScope::log(WriteOp::Kind kind, std::string_view bytes) {
  if (!store_.journal_) return;
  if (n_ops_ == 0) {
    rec_.assign(Journal::kFrameBytes, '\0');  // the frame, filled in by the journal
    put_u8(rec_, kRecWrite);
    put_str(rec_, db_);
    put_str(rec_, name_);
    put_u32(rec_, 0);  // operation count, set at commit
  }
  ++n_ops_;
  put_u8(rec_, kind);
  put_str(rec_, bytes);
}

uint64_t Store::WriteScope::commit() {
  if (!store_.journal_ || n_ops_ == 0) return lsn_;
  size_t at = Journal::kFrameBytes + 1 + 4 + db_.size() + 4 + name_.size();
  for (int i = 0; i < 4; ++i) rec_[at + static_cast<size_t>(i)] = static_cast<char>((n_ops_ >> (8 * i)) & 0xFF);
  n_ops_ = 0;
  lsn_ = store_.journal_->append_framed(std::move(rec_));
  std::string().swap(rec_);
  return lsn_;
}

Store::WriteScope::~WriteScope() {
  commit();
  if (coll_ && lock_.owns_lock()) coll_->compact();
  if (lock_.owns_lock()) lock_.unlock();
  if (entered_) store_.barrier_.leave();
}

void Store::refuse_if_full() {
  std::string why;
  if (journal_ && !journal_->writable(&why))
    throw StorageFull("the journal cannot be written (" + why + "); writes are refused until it can");
}

bool Store::wait_durable(uint64_t lsn, std::optional<bool> j) {
  if (!journal_ || lsn == 0) return true;
  bool sync = j.value_or(opts_.sync == SyncMode::kAlways);
  return journal_->wait(lsn, sync);
}

void Store::when_durable(uint64_t lsn, std::optional<bool> j, std::function<void(bool)> done) {
  if (!journal_ || lsn == 0) return done(true);
  bool sync = j.value_or(opts_.sync == SyncMode::kAlways);
  if (!sync) {
    // A write(2) is quicker than handing the wait to another thread.
    return done(journal_->wait(lsn, false));
  }
  journal_->wait_async(lsn, true, std::move(done));
}

}  // namespace docstore
