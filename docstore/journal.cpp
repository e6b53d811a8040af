#include "docstore/journal.h"

#include <fcntl.h>
#include <pthread.h>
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

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "docstore: journal %s failed: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  // Nothing unsynced may be acknowledged; recovery replays what reached the disk.
  ::_exit(70);
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fatal("write");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

FileLayer real_layer;
std::atomic<FileLayer*> current_layer{&real_layer};

}  // namespace

void FileLayer::write(int fd, const char* p, size_t n) { write_all(fd, p, n); }
void FileLayer::sync(int fd) {
  if (::fdatasync(fd) != 0) fatal("sync");
}
FileLayer& file_layer() { return *current_layer.load(); }
void set_file_layer(FileLayer* layer) { current_layer.store(layer ? layer : &real_layer); }

void put_u8(std::string& s, uint8_t v) { s.push_back(static_cast<char>(v)); }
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
  auto v = s_.substr(pos_, n);
  pos_ += n;
  return v;
}

void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fatal("directory open");
  if (::fsync(fd) != 0) fatal("directory sync");
  ::close(fd);
}

std::string Journal::file_name(const std::string& dir, uint64_t seq) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/journal.%010llu.log", static_cast<unsigned long long>(seq));
  return dir + buf;
}

Journal::Journal(std::string dir, uint64_t file_seq, uint64_t next_lsn, SyncMode mode, int interval_ms)
    : dir_(std::move(dir)), seq_(file_seq), mode_(mode), interval_ms_(interval_ms) {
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
        if (std::chrono::steady_clock::now() < next) continue;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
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
  if (sync_thread_.joinable()) sync_thread_.join();
  if (flusher_.joinable()) flusher_.join();
  sync_all();
  std::unique_lock lk(m_);
  fire_ready(lk);
  if (fd_ >= 0) ::close(fd_);
}

void Journal::open_file() {
  std::string path = file_name(dir_, seq_);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) fatal("open");
  fsync_dir(dir_);
}

uint64_t Journal::append(std::string_view body) {
  std::lock_guard lk(m_);
  uint64_t lsn = ++appended_;
  size_t at = pending_.size();
  put_u32(pending_, static_cast<uint32_t>(8 + body.size()));
  put_u32(pending_, 0);
  put_u64(pending_, lsn);
  pending_.append(body);
  uint32_t crc = crc32c(pending_.data() + at + 8, 8 + body.size());
  for (int i = 0; i < 4; ++i) pending_[at + 4 + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  bytes_ += 16 + body.size();
  return lsn;
}

uint64_t Journal::append_framed(std::string&& framed) {
  std::lock_guard lk(m_);
  uint64_t lsn = ++appended_;
  const size_t body = framed.size() - kFrameBytes;
  auto put_at = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) framed[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_at(0, 8 + body, 4);
  put_at(8, lsn, 8);
  put_at(4, crc32c(framed.data() + 8, 8 + body), 4);
  if (pending_.empty())
    pending_ = std::move(framed);
  else
    pending_.append(framed);
  bytes_ += kFrameBytes + body;
  return lsn;
}

void Journal::lead(std::unique_lock<std::mutex>& lk, bool sync) {
  leader_ = true;
  std::string buf;
  buf.swap(pending_);
  uint64_t target = appended_;
  int fd = fd_;
  lk.unlock();
  if (!buf.empty()) file_layer().write(fd, buf.data(), buf.size());
  if (sync) file_layer().sync(fd);
  lk.lock();
  written_ = target;
  if (sync) synced_ = target;
  leader_ = false;
  cv_.notify_all();
}

void Journal::wait_async(uint64_t lsn, bool sync, std::function<void()> done) {
  {
    std::lock_guard lk(m_);
    if (!(sync ? synced_ >= lsn : written_ >= lsn)) {
      async_.push_back(AsyncWaiter{lsn, sync, std::move(done)});
      flush_cv_.notify_one();
      return;
    }
  }
  done();
}

void Journal::fire_ready(std::unique_lock<std::mutex>& lk) {
  std::vector<std::function<void()>> ready;
  for (auto it = async_.begin(); it != async_.end();) {
    if (it->sync ? synced_ >= it->lsn : written_ >= it->lsn) {
      ready.push_back(std::move(it->done));
      it = async_.erase(it);
    } else {
      ++it;
    }
  }
  if (ready.empty()) return;
  lk.unlock();
  for (auto& f : ready) f();
  lk.lock();
}

// Drives the journal for waiters that do not block: writes and syncs what they wait for, one
// batch at a time (everything appended meanwhile joins the next batch).
void Journal::flusher() {
  pthread_setname_np(pthread_self(), "ds-journal");
  std::unique_lock lk(m_);
  while (true) {
    flush_cv_.wait(lk, [&] { return stop_ || !async_.empty(); });
    if (stop_) break;
    fire_ready(lk);
    if (async_.empty()) continue;
    bool need_sync = false;
    for (const auto& w : async_) need_sync |= w.sync && synced_ < w.lsn;
    if (!leader_) lead(lk, need_sync);
    else cv_.wait(lk);
    fire_ready(lk);
  }
}

void Journal::wait(uint64_t lsn, bool sync) {
  std::unique_lock lk(m_);
  while (true) {
    if (sync ? synced_ >= lsn : written_ >= lsn) return;
    if (!leader_) {
      lead(lk, sync);
      continue;
    }
    cv_.wait(lk);
  }
}

void Journal::sync_all() {
  uint64_t lsn;
  {
    std::lock_guard lk(m_);
    lsn = appended_;
  }
  wait(lsn, true);
}

uint64_t Journal::rotate() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return !leader_; });
  leader_ = true;
  if (!pending_.empty()) file_layer().write(fd_, pending_.data(), pending_.size());
  pending_.clear();
  file_layer().sync(fd_);
  ::close(fd_);
  ++seq_;
  open_file();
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

uint64_t Journal::scan(std::string_view data, const std::function<void(std::string_view)>& f) {
  uint64_t pos = 0;
  while (pos + 8 <= data.size()) {
    Reader h(data.substr(pos, 8));
    uint32_t len = h.u32();
    uint32_t crc = h.u32();
    if (len < 8 || pos + 8 + len > data.size()) break;
    std::string_view payload(data.data() + pos + 8, len);
    if (crc32c(payload.data(), payload.size()) != crc) break;
    f(payload);
    pos += 8 + len;
  }
  return pos;
}

uint64_t Journal::read_file(const std::string& path, const std::function<void(std::string_view)>& f) {
  std::string data = load(path);
  return scan(data, f);
}

}  // namespace docstore
