// Recovery from the checkpoint and the journal, and writing checkpoints.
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

// ---- Recovery and checkpoints ---------------------------------------------------------------

void Store::apply_record(std::string_view payload, const std::vector<DocPtr>* parsed) {
  Reader r(payload);
  r.u64();  // sequence number
  uint8_t type = r.u8();
  switch (type) {
    case kRecCreate: {
      std::string db(r.str()), name(r.str());
      auto kind = static_cast<CollKind>(r.u8());
      auto opt = r.str();
      core::Document options = core::from_bson(reinterpret_cast<const uint8_t*>(opt.data()), opt.size());
      auto& colls = dbs_[db];
      colls[name] = std::make_shared<Collection>(db, name, kind, std::move(options));
      break;
    }
    case kRecDrop: {
      std::string db(r.str()), name(r.str());
      auto d = dbs_.find(db);
      if (d != dbs_.end()) {
        d->second.erase(name);
        if (d->second.empty()) dbs_.erase(d);
      }
      break;
    }
    case kRecRename: {
      std::string db(r.str()), name(r.str()), to_db(r.str()), to_name(r.str());
      auto d = dbs_.find(db);
      if (d == dbs_.end()) break;
      auto it = d->second.find(name);
      if (it == d->second.end()) break;
      CollPtr moved = it->second->moved_to(to_db, to_name);
      d->second.erase(it);
      if (d->second.empty()) dbs_.erase(d);
      dbs_[to_db][to_name] = std::move(moved);
      break;
    }
    case kRecDropDb: {
      dbs_.erase(std::string(r.str()));
      break;
    }
    case kRecWrite: {
      std::string db(r.str()), name(r.str());
      auto& slot = dbs_[db][name];
      if (!slot) slot = std::make_shared<Collection>(db, name, CollKind::kCollection, core::Document{});
      Collection& c = *slot;
      uint32_t n = r.u32();
      auto doc_at = [&](uint32_t i, std::string_view bytes) {
        return parsed && i < parsed->size() && (*parsed)[i] ? (*parsed)[i] : make_doc(bytes);
      };
      for (uint32_t i = 0; i < n; ++i) {
        auto kind = static_cast<WriteOp::Kind>(r.u8());
        auto bytes = r.str();
        switch (kind) {
          case WriteOp::kInsert: {
            DocPtr d = doc_at(i, bytes);
            if (c.indexed() && c.slot_of(d->id_key())) break;
            c.insert(std::move(d));
            break;
          }
          case WriteOp::kUpdate: {
            DocPtr d = doc_at(i, bytes);
            if (auto s = c.slot_of(d->id_key())) c.replace_slot(*s, std::move(d));
            break;
          }
          case WriteOp::kDelete: {
            DocPtr d = doc_at(i, bytes);
            if (auto s = c.slot_of(d->id_key())) c.remove_slot(*s);
            break;
          }
          case WriteOp::kClear:
            c.clear();
            break;
        }
      }
      c.compact();
      break;
    }
    case kRecIndexes: {
      std::string db(r.str()), name(r.str());
      auto b = r.str();
      core::Document d = core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size());
      auto& slot = dbs_[db][name];
      if (!slot) slot = std::make_shared<Collection>(db, name, CollKind::kCollection, core::Document{});
      std::vector<IndexSpec> specs;
      for (const auto& v : d.at("indexes").as_array()) specs.push_back(index_from_spec(v.as_document()));
      slot->set_indexes(std::move(specs), nullptr, nullptr);
      break;
    }
    case kRecEnd:
      break;
    default:
      throw std::runtime_error("unknown journal record type");
  }
}

namespace {

// The documents of a write record, parsed (the costly part of recovery, done in parallel).
std::vector<DocPtr> parse_write(std::string_view payload) {
  std::vector<DocPtr> out;
  Reader r(payload);
  r.u64();
  if (r.u8() != kRecWrite) return out;
  r.str();
  r.str();
  uint32_t n = r.u32();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto kind = static_cast<WriteOp::Kind>(r.u8());
    auto bytes = r.str();
    out.push_back(kind == WriteOp::kClear ? nullptr : make_doc(bytes));
  }
  return out;
}

}  // namespace

// Applies records in order, parsing their documents on every core a batch at a time.
class Store::Replayer {
 public:
  explicit Replayer(Store& s) : s_(s), threads_(std::max(1u, std::thread::hardware_concurrency())) {}
  void add(std::string_view payload) {
    batch_.push_back(payload);
    bytes_ += payload.size();
    if (bytes_ >= (64u << 20) || batch_.size() >= 65536) flush();
  }
  void flush() {
    std::vector<std::vector<DocPtr>> parsed(batch_.size());
    std::vector<std::thread> ts;
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex err_mu;
    for (unsigned t = 0; t < threads_ && t < batch_.size(); ++t)
      ts.emplace_back([&] {
        pthread_setname_np(pthread_self(), "ds-recover");
        for (size_t i; (i = next++) < batch_.size();) {
          try {
            parsed[i] = parse_write(batch_[i]);
          } catch (...) {
            std::lock_guard lk(err_mu);
            error = std::current_exception();
          }
        }
      });
    for (auto& t : ts) t.join();
    if (error) std::rethrow_exception(error);
    for (size_t i = 0; i < batch_.size(); ++i) s_.apply_record(batch_[i], &parsed[i]);
    batch_.clear();
    bytes_ = 0;
  }

 private:
  Store& s_;
  unsigned threads_;
  std::vector<std::string_view> batch_;
  size_t bytes_ = 0;
};

namespace {

// Replays the checkpoint: its header gives the first journal file and the last sequence number it holds.
template <class Replay>
void replay_checkpoint(const std::string& ckpt, Replay& replay, uint64_t& first_seq, uint64_t& lsn) {
  // A checkpoint is only renamed into place once complete and synced: any fault is fatal.
  int fd = ::open(ckpt.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + ckpt);
  ::close(fd);
  bool ended = false;
  std::string header;
  {
    FILE* f = std::fopen(ckpt.c_str(), "rb");
    char h[24];
    if (!f || std::fread(h, 1, 24, f) != 24 || std::memcmp(h, kCkptMagic, 8) != 0) {
      if (f) std::fclose(f);
      throw std::runtime_error("bad checkpoint header in " + ckpt);
    }
    std::fclose(f);
    Reader r(std::string_view(h + 8, 16));
    first_seq = r.u64();
    lsn = r.u64();
  }
  // Records follow the 24-byte header in journal framing.
  std::string body_path = ckpt;
  std::string data;
  {
    FILE* f = std::fopen(ckpt.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 24, SEEK_SET);
    data.resize(static_cast<size_t>(size - 24));
    if (!data.empty() && std::fread(data.data(), 1, data.size(), f) != data.size()) {
      std::fclose(f);
      throw std::runtime_error("short checkpoint " + ckpt);
    }
    std::fclose(f);
  }
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    Reader h(std::string_view(data).substr(pos, 8));
    uint32_t len = h.u32(), crc = h.u32();
    if (len < 9 || pos + 8 + len > data.size()) break;
    std::string_view payload(data.data() + pos + 8, len);
    if (crc32c(payload.data(), payload.size()) != crc) break;
    if (static_cast<uint8_t>(payload[8]) == kRecEnd) {
      ended = true;
      break;
    }
    replay.add(payload);
    pos += 8 + len;
  }
  replay.flush();
  if (!ended) throw std::runtime_error("the checkpoint " + ckpt + " is incomplete or corrupt");
}

// A bad record is a torn tail (an append the process or the power cut short) only when it
// is the last thing in the newest file: then it is cut off. Anywhere else, acknowledged
// records follow it, so the start stops (changing no file) unless asked to repair. A journal
// file missing from the sequence (files are numbered one after another, from the one the
// checkpoint names) is damage of the same kind: the records of the files after it would be
// replayed over a hole.
struct Damage {
  std::string path;                   // the damaged file (empty for a missing one)
  uint64_t offset = 0, dropped = 0;   // where the intact records end; bytes after them
  std::optional<uint64_t> intact_at;  // a later intact record in the same file
  std::string missing;                // the files missing, when that is the damage
};

// A name beside path that no file has yet: a later repair never overwrites what an earlier one
// set aside.
std::string aside_name(const std::string& path) {
  std::string to = path + ".dropped";
  for (int n = 2; fs::exists(to); ++n) to = path + ".dropped." + std::to_string(n);
  return to;
}

// Cuts the damaged file at its intact records: nothing after them is ever read as a record
// again. Synced before a newer file can exist, so a power cut cannot leave the cut undone behind it.
void cut_at_intact(const Damage& damage) {
  int fd = ::open(damage.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(damage.offset)) != 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot truncate " + damage.path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

// Cuts off a torn tail; stops the start at any other damage, unless repairing: then what follows
// the damage is set aside.
void settle_damage(const Damage& damage, const std::vector<uint64_t>& files_after, const Store::Options& opts) {
  const bool gap = !damage.missing.empty();
  if (!gap && files_after.empty() && !damage.intact_at) {
    spdlog::warn("journal {}: torn tail at offset {} cut off ({} bytes dropped)", damage.path, damage.offset,
                 damage.dropped);
    cut_at_intact(damage);
    return;
  }
  std::string where;
  if (gap) {
    where = damage.missing + " before " + Journal::file_name(opts.dbpath, files_after.front());
    if (files_after.size() > 1) where += " and " + std::to_string(files_after.size() - 1) + " newer journal file(s)";
  } else {
    where = "the journal " + damage.path + " is damaged at offset " + std::to_string(damage.offset) + " (" +
            std::to_string(damage.dropped) + " bytes from there";
    if (damage.intact_at) where += ", with intact records from offset " + std::to_string(*damage.intact_at);
    where += ")";
    if (!files_after.empty())
      where += " and " + std::to_string(files_after.size()) + " newer journal file(s) follow it";
  }
  if (!opts.repair)
    throw std::runtime_error(where + ": acknowledged writes would be lost; nothing was changed. Keep a copy of " +
                             opts.dbpath +
                             "; --repair starts from the records before the damage and sets the rest aside");
  // Repair: what follows the damage is kept beside the journal, never read again.
  if (gap) {
    spdlog::warn("repair: {}", where);
  } else {
    std::string aside = aside_name(damage.path);
    std::string data = Journal::load(damage.path);
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !file_layer().write(fd, data.data() + damage.offset, data.size() - damage.offset, nullptr) ||
        ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("repair: cannot write " + aside + ": " + std::strerror(errno));
    }
    ::close(fd);
    spdlog::warn("repair: {}; the {} bytes from offset {} are set aside in {}", where, damage.dropped, damage.offset,
                 aside);
  }
  for (uint64_t s : files_after) {
    std::string path = Journal::file_name(opts.dbpath, s);
    std::string to = aside_name(path);
    uint64_t bytes = std::filesystem::file_size(path);
    if (::rename(path.c_str(), to.c_str()) != 0)
      throw std::runtime_error("repair: cannot rename " + path + ": " + std::strerror(errno));
    spdlog::warn("repair: the journal {} ({} bytes) after the damage is set aside as {}", path, bytes, to);
  }
  if (!gap) cut_at_intact(damage);
}

}  // namespace

void Store::recover() {
  Replayer replay(*this);
  std::string ckpt = opts_.dbpath + "/checkpoint.bin";
  uint64_t first_seq = 1, lsn = 0;
  if (fs::exists(ckpt)) replay_checkpoint(ckpt, replay, first_seq, lsn);
  std::vector<uint64_t> seqs;
  for (auto& e : fs::directory_iterator(opts_.dbpath)) {
    std::string n = e.path().filename().string();
    if (n.rfind("journal.", 0) == 0 && n.size() > 12 && n.substr(n.size() - 4) == ".log") {
      uint64_t s = std::stoull(n.substr(8, n.size() - 12));
      if (s >= first_seq) seqs.push_back(s);
    }
  }
  std::sort(seqs.begin(), seqs.end());
  std::optional<Damage> damage;
  std::vector<uint64_t> files_after;  // journal files after the damaged (or missing) one
  uint64_t max_lsn = lsn, seen_lsn = lsn;
  uint64_t next_seq = first_seq;  // after the last file kept: the new journal's number
  for (uint64_t s : seqs) {
    if (!damage && s != next_seq) {
      damage = Damage{};
      damage->missing = s == next_seq + 1 ? Journal::file_name(opts_.dbpath, next_seq) + " is missing"
                                          : "the journal files " + Journal::file_name(opts_.dbpath, next_seq) + " to " +
                                                Journal::file_name(opts_.dbpath, s - 1) + " are missing";
    }
    if (damage) {
      files_after.push_back(s);
      continue;
    }
    next_seq = s + 1;
    std::string path = Journal::file_name(opts_.dbpath, s);
    std::string data = Journal::load(path);
    uint64_t good = Journal::scan(data, [&](std::string_view payload) {
      Reader r(payload);
      uint64_t l = r.u64();
      seen_lsn = std::max(seen_lsn, l);
      if (l <= lsn) return;
      replay.add(payload);
      max_lsn = std::max(max_lsn, l);
    });
    replay.flush();
    if (good < data.size())
      damage = Damage{path, good, data.size() - good, Journal::next_intact(data, good, seen_lsn), {}};
  }
  if (damage) settle_damage(*damage, files_after, opts_);
  journal_ = std::make_unique<Journal>(opts_.dbpath, next_seq, max_lsn + 1, opts_.sync, opts_.sync_interval_ms);
}

void Store::checkpoint_loop() {
  pthread_setname_np(pthread_self(), "ds-checkpoint");
  auto last = std::chrono::steady_clock::now();
  auto not_before = last;
  std::unique_lock lk(stop_mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lk, std::chrono::seconds(1));
    if (stopping_) break;
    uint64_t bytes = journal_->bytes_since_rotate();
    auto now = std::chrono::steady_clock::now();
    // A checkpoint rewrites all data: due when the journal is long, or on the interval once
    // the journal has grown by a quarter of the last checkpoint.
    bool due =
        bytes >= opts_.checkpoint_journal_bytes || (bytes > 0 && bytes * 4 >= last_checkpoint_bytes_ &&
                                                    now - last >= std::chrono::seconds(opts_.checkpoint_interval_s));
    if (!due || now < not_before) continue;
    lk.unlock();
    try {
      write_checkpoint();
      last = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      // The journal still holds everything: nothing is lost, the next try may find room.
      const int wait_s = std::max(5, opts_.checkpoint_interval_s);
      spdlog::warn("checkpoint abandoned: {}; the journal keeps the data; next try in {} s", e.what(), wait_s);
      not_before = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    }
    lk.lock();
  }
}

void Store::checkpoint() {
  if (journal_) write_checkpoint();
}

void Store::write_checkpoint() {
  std::lock_guard one(ckpt_mu_);
  struct Item {
    CollPtr coll;
    CollSnapshot snap;
  };
  std::vector<Item> items;
  uint64_t seq, lsn;
  {
    barrier_.close();
    struct Reopen {
      Barrier& b;
      ~Reopen() { b.open(); }
    } reopen{barrier_};
    {
      std::shared_lock lk(catalog_mu_);
      for (auto& [dn, colls] : dbs_)
        for (auto& [cn, c] : colls) items.push_back({c, c->snapshot()});
    }
    seq = journal_->rotate();
    lsn = journal_->last_lsn();
  }

  std::string tmp = opts_.dbpath + "/checkpoint.tmp";
  // Whatever stops the checkpoint removes its temporary file: a full disk is not left fuller.
  struct TmpFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TmpFile() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } file{tmp};
  file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file.fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  const int fd = file.fd;
  std::string buf;
  uint64_t file_bytes = 0;
  auto flush = [&] {
    if (!file_layer().write(fd, buf.data(), buf.size(), nullptr))
      throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    file_bytes += buf.size();
    buf.clear();
  };
  auto record = [&](const std::string& body) {
    put_u32(buf, static_cast<uint32_t>(8 + body.size()));
    size_t at = buf.size();
    put_u32(buf, 0);
    put_u64(buf, 0);
    buf.append(body);
    uint32_t crc = crc32c(buf.data() + at + 4, 8 + body.size());
    for (int i = 0; i < 4; ++i) buf[at + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    if (buf.size() >= (4u << 20)) flush();
  };
  buf.append(kCkptMagic, 8);
  put_u64(buf, seq);
  put_u64(buf, lsn);
  for (auto& it : items) {
    record(encode_create(it.coll->db, it.coll->name, it.coll->kind, it.coll->options));
    if (!it.coll->indexes().empty()) record(encode_indexes(*it.coll));
    std::string body;
    uint32_t n = 0;
    auto emit = [&] {
      if (n == 0) return;
      std::string head;
      put_u8(head, kRecWrite);
      put_str(head, it.coll->db);
      put_str(head, it.coll->name);
      put_u32(head, n);
      record(head + body);
      body.clear();
      n = 0;
    };
    it.snap.for_each([&](const DocPtr& d) {
      put_u8(body, WriteOp::kInsert);
      put_str(body, d->bytes());
      if (++n >= 1000 || body.size() >= (8u << 20)) emit();
      return true;
    });
    emit();
  }
  std::string end;
  put_u8(end, kRecEnd);
  record(end);
  flush();
  if (!file_layer().sync(fd)) throw std::runtime_error("cannot sync " + tmp + ": " + std::strerror(errno));
  ::close(file.fd);
  file.fd = -1;
  std::string final_path = opts_.dbpath + "/checkpoint.bin";
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + tmp + ": " + std::strerror(errno));
  file.keep = true;
  last_checkpoint_bytes_ = file_bytes;
  fsync_dir(opts_.dbpath);
  for (auto& e : fs::directory_iterator(opts_.dbpath)) {
    std::string n = e.path().filename().string();
    if (n.rfind("journal.", 0) == 0 && n.size() > 12 && n.substr(n.size() - 4) == ".log") {
      uint64_t s = std::stoull(n.substr(8, n.size() - 12));
      if (s < seq) fs::remove(e.path());
    }
  }
}

}  // namespace docstore
