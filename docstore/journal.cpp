/*
 * Keeps an append-only file of numbered, checksummed records and tells callers when theirs are
 * written or synced. append and append_framed only fill a buffer in memory; in lead(), one thread
 * at a time, the leader, takes what has gathered and writes it with the lock released. wait()
 * blocks and leads when nobody else does, while wait_async leaves a callback for the flusher
 * thread. m_ guards the buffers and LSN counters, and cv_ announces that a leader is done. load,
 * scan and next_intact read the records back.
 */
#include "docstore/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "docstore/crc32c.h"

namespace docstore {
namespace {

// Reports errno, so it has to be called right after the failing call. _exit runs no destructors,
// which keeps ~Journal from syncing again.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "docstore: journal %s failed: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  // After a failed sync the kernel may have dropped the unsynced pages and would report the
  // next sync as clean: nothing written since the last good sync can be trusted, so nothing may
  // be acknowledged. Recovery replays what reached the disk.
  ::_exit(70);
}

FileLayer real_layer;
// Not owned: a layer set here has to outlive its use, and null brings back the real one. Atomic
// because journal threads read it while another may set it.
std::atomic<FileLayer*> current_layer{&real_layer};

}  // namespace

// Repeats until n bytes are taken, since ::write may accept fewer. On failure *written says how
// many got in and errno is left for the caller: if 4 of 10 bytes go in and the disk is then full,
// it returns false with 4.
bool FileLayer::write(int fd, const char* p, size_t n, size_t* written) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  if (written) *written = done;
  return true;
}
// fdatasync covers the data and the file size needed to read it; the file's name is made durable
// by fsync_dir.
bool FileLayer::sync(int fd) { return ::fdatasync(fd) == 0; }
FileLayer& file_layer() { return *current_layer.load(); }
void set_file_layer(FileLayer* layer) { current_layer.store(layer ? layer : &real_layer); }

void put_u8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
// Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_str(std::string& s, std::string_view v) {
  put_u32(s, static_cast<uint32_t>(v.size()));
  s.append(v);
}

uint8_t Reader::u8() {
  if (pos_ + 1 > s_.size()) throw std::runtime_error("short record");
  return static_cast<uint8_t>(s_[pos_++]);
}
uint32_t Reader::u32() {
  // Checked before anything is read, so a short record throws and leaves the position where it
  // was.
  if (pos_ + 4 > s_.size()) throw std::runtime_error("short record");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s_[pos_ + static_cast<size_t>(i)]);
  pos_ += 4;
  return v;
}
uint64_t Reader::u64() {
  if (pos_ + 8 > s_.size()) throw std::runtime_error("short record");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s_[pos_ + static_cast<size_t>(i)]);
  pos_ += 8;
  return v;
}
std::string_view Reader::str() {
  uint32_t n = u32();
  if (pos_ + n > s_.size()) throw std::runtime_error("short record");
  // The view points into the data being read and lasts no longer than that data.
  auto v = s_.substr(pos_, n);
  pos_ += n;
  return v;
}

// Without this a newly created file could lose its directory entry in a crash, and its synced
// records with it.
void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fatal("directory open");
  if (::fsync(fd) != 0) fatal("directory sync");
  ::close(fd);
}

std::string Journal::file_name(const std::string& dir, uint64_t seq) {
  char buf[64];
  // Padding to ten digits makes names sort in sequence order: 7 becomes /journal.0000000007.log.
  std::snprintf(buf, sizeof buf, "/journal.%010llu.log", static_cast<unsigned long long>(seq));
  return dir + buf;
}

Journal::Journal(std::string dir, uint64_t file_seq, uint64_t next_lsn, SyncMode mode, int interval_ms)
    : dir_(std::move(dir)), seq_(file_seq), mode_(mode), interval_ms_(interval_ms) {
  // Records before next_lsn count as synced already, so waiting for one returns at once. next_lsn
  // has to be at least 1, as 0 would wrap around.
  appended_ = written_ = synced_ = next_lsn - 1;
  open_file();
  flusher_ = std::thread([this] { flusher(); });
  if (mode_ == SyncMode::kInterval) {
    sync_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ds-journal-sync");
      std::unique_lock lk(m_);
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
      while (!stop_) {
        stop_cv_.wait_until(lk, next);
        if (stop_) break;
        // The wait can also end early without a stop; going round again keeps the interval.
        if (std::chrono::steady_clock::now() < next) continue;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
        // Skipped while another thread leads or when nothing is unsynced; the next tick looks
        // again.
        if (!leader_ && (synced_ < appended_)) lead(lk, true);
      }
    });
  }
}

Journal::~Journal() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  flush_cv_.notify_all();
  // Both threads are joined before the last sync, so neither can still be leading or firing
  // callbacks when the file is closed.
  if (sync_thread_.joinable()) sync_thread_.join();
  if (flusher_.joinable()) flusher_.join();
  if (!sync_all())
    spdlog::error("{} bytes of refused writes never reached the journal and are dropped", unwritten_bytes());
  std::unique_lock lk(m_);
  // Callbacks still queued get their answer here, true or false, on the destroying thread.
  fire_ready(lk);
  if (fd_ >= 0) ::close(fd_);
}

void Journal::open_file() {
  std::string path = file_name(dir_, seq_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) fatal("open");
  fsync_dir(dir_);
}

// A frame is length (4), CRC (4), LSN (8), body. The length counts LSN and body, so a 5-byte body
// gives length 13 and 21 bytes in the file. The returned LSN promises nothing yet; the caller has
// to wait for it.
uint64_t Journal::append(std::string_view body) {
  std::lock_guard lk(m_);
  uint64_t lsn = ++appended_;
  size_t at = pending_.size();
  put_u32(pending_, static_cast<uint32_t>(8 + body.size()));
  // Placeholder: the CRC covers the LSN and body, which follow it, and is patched in below.
  put_u32(pending_, 0);
  put_u64(pending_, lsn);
  pending_.append(body);
  uint32_t crc = crc32c(pending_.data() + at + 8, 8 + body.size());
  for (int i = 0; i < 4; ++i) pending_[at + 4 + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  bytes_ += 16 + body.size();
  return lsn;
}

// The caller leaves kFrameBytes free at the front for the header, which saves building the record
// twice. A shorter string would make the body size wrap around.
uint64_t Journal::append_framed(std::string&& framed) {
  std::lock_guard lk(m_);
  uint64_t lsn = ++appended_;
  const size_t body = framed.size() - kFrameBytes;
  auto put_at = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) framed[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_at(0, 8 + body, 4);
  put_at(8, lsn, 8);
  // Comes last because the CRC covers the LSN written just before.
  put_at(4, crc32c(framed.data() + 8, 8 + body), 4);
  if (pending_.empty()) pending_ = std::move(framed);
  else pending_.append(framed);
  bytes_ += kFrameBytes + body;
  return lsn;
}

// Called with the lock held and no leader. The lock is released during the I/O, so appends go on
// meanwhile, and is held again on return; callers must recheck what they read before.
void Journal::lead(std::unique_lock<std::mutex>& lk, bool sync) {
  leader_ = true;
  // Bytes a failed write left go first: the file must hold the records in order.
  std::string buf;
  buf.swap(unwritten_);
  if (buf.empty()) buf.swap(pending_);
  else buf.append(pending_);
  pending_.clear();
  // Read under the same lock as the buffers were taken, so it is the LSN of the last record in
  // buf.
  uint64_t target = appended_;
  int fd = fd_;
  lk.unlock();
  size_t done = buf.size();
  bool wrote = buf.empty() || file_layer().write(fd, buf.data(), buf.size(), &done);
  // Saved at once, since later calls may change errno.
  int err = wrote ? 0 : errno;
  if (wrote && sync && !file_layer().sync(fd)) fatal("sync");
  lk.lock();
  if (wrote) {
    written_ = target;
    if (sync) synced_ = target;
    if (error_) spdlog::warn("journal writes work again");
    error_ = 0;
  } else {
    // Kept for the next attempt (after what reached the file), ahead of anything appended since.
    buf.erase(0, done);
    // May start in the middle of a record: with 60 of 100 bytes written, the last 40 stay. Nothing
    // else may enter the file before them.
    unwritten_ = std::move(buf);
    if (!error_)
      spdlog::error("journal write failed: {}; writes are refused until it works again (kept: {} bytes)",
                    std::strerror(err), unwritten_.size());
    error_ = err ? err : EIO;
    // Waiters up to here are told the write failed, though their bytes are kept and may still
    // reach the file later.
    failed_upto_ = target;
  }
  leader_ = false;
  cv_.notify_all();
}

// Success is tested first, so a record that failed and was then written by a retry counts as good.
// With written_ 9 and failed_upto_ 12, LSN 10 gives false and 13 is still open; once a retry moves
// written_ to 12, LSN 10 gives true.
bool Journal::settled(uint64_t lsn, bool sync, bool* ok) const {
  if (sync ? synced_ >= lsn : written_ >= lsn) {
    *ok = true;
    return true;
  }
  if (lsn <= failed_upto_) {
    *ok = false;
    return true;
  }
  return false;
}

// Costs one atomic read while things work. After a failure it retries the write itself, so the
// journal recovers as soon as a caller asks.
bool Journal::writable(std::string* why) {
  if (error_.load(std::memory_order_relaxed) == 0) return true;
  std::unique_lock lk(m_);
  if (error_ && !leader_) lead(lk, false);
  if (!error_) return true;
  if (why) *why = std::strerror(error_.load());
  return false;
}

uint64_t Journal::unwritten_bytes() {
  std::lock_guard lk(m_);
  // pending_ counts only during a failure; otherwise it is just the batch waiting its turn.
  return unwritten_.size() + (error_ ? pending_.size() : 0);
}

void Journal::wait_async(uint64_t lsn, bool sync, std::function<void(bool)> done) {
  bool ok = false;
  {
    std::lock_guard lk(m_);
    if (!settled(lsn, sync, &ok)) {
      async_.push_back(AsyncWaiter{lsn, sync, std::move(done)});
      flush_cv_.notify_one();
      return;
    }
  }
  // Already settled: the callback runs on the caller's thread before this returns, with the lock
  // released.
  done(ok);
}

// Collects settled waiters under the lock and calls them without it, so a callback may use the
// journal without deadlocking on m_.
void Journal::fire_ready(std::unique_lock<std::mutex>& lk) {
  std::vector<std::pair<std::function<void(bool)>, bool>> ready;
  for (auto it = async_.begin(); it != async_.end();) {
    bool ok = false;
    if (settled(it->lsn, it->sync, &ok)) {
      ready.emplace_back(std::move(it->done), ok);
      it = async_.erase(it);
    } else {
      ++it;
    }
  }
  if (ready.empty()) return;
  lk.unlock();
  for (auto& [f, ok] : ready) f(ok);
  lk.lock();
}

// Drives the journal for waiters that do not block: writes and syncs what they wait for, one
// batch at a time (everything appended meanwhile joins the next batch).
void Journal::flusher() {
  pthread_setname_np(pthread_self(), "ds-journal");
  std::unique_lock lk(m_);
  while (true) {
    if (error_) {
      // Records a failed write left are tried again now and then, so that they reach the file
      // once there is room even when no new write comes to push them.
      flush_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_ || !async_.empty(); });
      if (stop_) break;
      if (error_ && !leader_) lead(lk, false);
    } else {
      flush_cv_.wait(lk, [&] { return stop_ || !async_.empty(); });
    }
    if (stop_) break;
    // Another leader may have settled these already, which saves a write.
    fire_ready(lk);
    if (async_.empty()) continue;
    bool need_sync = false;
    // A batch whose waiters want only a write does not pay for a sync.
    for (const auto& w : async_) need_sync |= w.sync && synced_ < w.lsn;
    if (!leader_) lead(lk, need_sync);
    else cv_.wait(lk);
    fire_ready(lk);
  }
}

// Threads that find a leader at work sleep, and one of them then leads for the rest, so many
// waiters can share one sync. lsn must come from an earlier append; for a higher one the loop
// would not end.
bool Journal::wait(uint64_t lsn, bool sync) {
  std::unique_lock lk(m_);
  while (true) {
    bool ok = false;
    if (settled(lsn, sync, &ok)) return ok;
    if (!leader_) {
      lead(lk, sync);
      continue;
    }
    cv_.wait(lk);
  }
}

bool Journal::sync_all() {
  uint64_t lsn;
  {
    std::lock_guard lk(m_);
    // Fixes the goal now: records appended later are not waited for.
    lsn = appended_;
  }
  return wait(lsn, true);
}

// Moves on to the next numbered file and returns its number. Throws if the kept bytes cannot be
// written or the new file cannot be created; the current file then stays in use.
uint64_t Journal::rotate() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !leader_; });
  // Through lead(), so that a failure keeps the bytes as any failed write does.
  lead(lk, true);
  if (error_) throw std::runtime_error(std::string("journal write failed: ") + std::strerror(error_.load()));
  cv_.wait(lk, [&] { return !leader_; });
  if (!pending_.empty()) lead(lk, true);  // appended while the lock was let go
  if (error_) throw std::runtime_error(std::string("journal write failed: ") + std::strerror(error_.load()));
  leader_ = true;
  std::string path = file_name(dir_, seq_ + 1);
  // Opened before the old file is closed, so a failure leaves a working descriptor behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    leader_ = false;
    cv_.notify_all();
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(err));
  }
  ::close(fd_);
  fd_ = fd;
  ++seq_;
  fsync_dir(dir_);
  written_ = synced_ = appended_;
  bytes_ = 0;
  leader_ = false;
  cv_.notify_all();
  return seq_;
}

uint64_t Journal::last_lsn() {
  std::lock_guard lk(m_);
  return appended_;
}

uint64_t Journal::bytes_since_rotate() {
  std::lock_guard lk(m_);
  return bytes_;
}

std::string Journal::load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened looks the same to the caller as an empty one.
  if (fd < 0) return {};
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Hands f each payload, LSN included, and returns the offset just past the last intact record:
// records of 21 and 30 bytes followed by 7 stray bytes give 51. The views last only as long as
// data.
uint64_t Journal::scan(std::string_view data, const std::function<void(std::string_view)>& f) {
  uint64_t pos = 0;
  while (pos + 8 <= data.size()) {
    Reader h(data.substr(pos, 8));
    uint32_t len = h.u32();
    uint32_t crc = h.u32();
    // A length under 8 has no room for an LSN, and one reaching past the end marks a record cut
    // short.
    if (len < 8 || pos + 8 + len > data.size()) break;
    std::string_view payload(data.data() + pos + 8, len);
    if (crc32c(payload.data(), payload.size()) != crc) break;
    f(payload);
    pos += 8 + len;
  }
  return pos;
}

// Tries each byte offset, since damage may have destroyed the lengths that lead from record to
// record. With from 100 and after_lsn 7, position 100 accepts only LSN 8, and position 148 accepts
// 8 to 11. Finding nothing gives nullopt.
std::optional<uint64_t> Journal::next_intact(std::string_view data, uint64_t from, uint64_t after_lsn) {
  for (uint64_t pos = from; pos + 16 <= data.size(); ++pos) {
    Reader h(data.substr(pos, 16));
    uint32_t len = h.u32();
    uint32_t crc = h.u32();
    uint64_t lsn = h.u64();
    if (len < 8 || pos + 8 + len > data.size()) continue;
    // A later record's number is past the last good one, by at most one per 16 bytes between:
    // cheap to test, so the CRC is computed almost only where a record really starts.
    if (lsn <= after_lsn || lsn - after_lsn > (pos - from) / 16 + 1) continue;
    if (crc32c(data.data() + pos + 8, len) == crc) return pos;
  }
  return std::nullopt;
}

uint64_t Journal::read_file(const std::string& path, const std::function<void(std::string_view)>& f) {
  std::string data = load(path);
  return scan(data, f);
}

}  // namespace docstore
