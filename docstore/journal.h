#pragma once
// The write-ahead journal: records framed as [length u32][crc32c u32][payload], payload starting
// with its sequence number (u64). Appends go to a buffer; whoever waits first writes it out for
// everyone waiting (group commit) and syncs when anyone needs a sync.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "docstore/storage.h"

namespace docstore {

class Journal {
 public:
  Journal(std::string dir, uint64_t file_seq, uint64_t next_lsn, SyncMode mode, int interval_ms);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one record; returns its sequence number.
  uint64_t append(std::string_view body);
  // The same for a record built after kFrameBytes bytes left for the frame (length, CRC,
  // sequence), which are filled in here; the record's buffer is taken over when nothing else
  // waits to be written, so a large write is not copied again.
  static constexpr size_t kFrameBytes = 16;
  uint64_t append_framed(std::string&& framed);
  // Until lsn is written (sync false) or synced (sync true): true; false when the write that
  // should have carried it failed (a full disk). The record is then kept and written by a later
  // attempt, but nobody may be told it is durable.
  bool wait(uint64_t lsn, bool sync);
  // Calls done(ok) once lsn is written or synced, or its write failed: at once, or from the
  // journal's flusher thread.
  void wait_async(uint64_t lsn, bool sync, std::function<void(bool)> done);
  // Whether new records can be accepted: after a failed write, tries the kept bytes again
  // first. why gets the reason when not.
  bool writable(std::string* why = nullptr);
  // Syncs everything appended, starts a new file; returns the new file's number. Throws
  // std::runtime_error (nothing changed) when the kept bytes cannot be written or the file
  // cannot be made.
  uint64_t rotate();
  uint64_t last_lsn();
  uint64_t bytes_since_rotate();
  // False when some records never reached the file (their writes failed).
  bool sync_all();
  // Bytes appended that no write has taken yet because writing failed.
  uint64_t unwritten_bytes();

  static std::string file_name(const std::string& dir, uint64_t seq);
  // Reads the records of one file in order, calling f(payload); stops at the first torn or
  // corrupt record and returns the offset of the end of the last good one.
  static uint64_t read_file(const std::string& path, const std::function<void(std::string_view)>& f);
  // The same in two steps: the file's bytes, then its records (views into data).
  static std::string load(const std::string& path);
  static uint64_t scan(std::string_view data, const std::function<void(std::string_view)>& f);
  // The offset of the first intact record at or after `from` whose sequence number lies in
  // (after_lsn, after_lsn + what could fit]: a record that follows damage (so the damage is
  // no torn tail). nullopt when none.
  static std::optional<uint64_t> next_intact(std::string_view data, uint64_t from, uint64_t after_lsn);

 private:
  void lead(std::unique_lock<std::mutex>& lk, bool sync);
  void flusher();
  void fire_ready(std::unique_lock<std::mutex>& lk);
  struct AsyncWaiter {
    uint64_t lsn;
    bool sync;
    std::function<void(bool)> done;
  };
  // Whether a waiter for lsn is settled: *ok whether it holds.
  bool settled(uint64_t lsn, bool sync, bool* ok) const;
  std::vector<AsyncWaiter> async_;
  std::condition_variable flush_cv_;
  std::thread flusher_;
  void open_file();
  std::string dir_;
  uint64_t seq_;
  SyncMode mode_;
  int interval_ms_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable stop_cv_;
  std::string pending_;
  // Bytes a failed write left over; written before pending_ by the next attempt.
  std::string unwritten_;
  // errno of the last failed write; 0 when the last one worked (set under m_; read without it
  // by writable(), whose common case takes no lock).
  std::atomic<int> error_{0};
  uint64_t failed_upto_ = 0;  // records up to here were in a write that failed
  uint64_t appended_ = 0, written_ = 0, synced_ = 0;
  uint64_t bytes_ = 0;
  bool leader_ = false;
  bool stop_ = false;
  std::thread sync_thread_;
};

// How the journal and checkpoints reach their files; tests put a fault-injecting layer in its
// place.
class FileLayer {
 public:
  virtual ~FileLayer() = default;
  // All n bytes: true. Else false with errno set, *written the bytes that did reach the file.
  virtual bool write(int fd, const char* p, size_t n, size_t* written);
  // fdatasync: false with errno set when it failed.
  virtual bool sync(int fd);
};
// The layer in use (never null); set_file_layer(nullptr) restores the real one.
FileLayer& file_layer();
void set_file_layer(FileLayer* layer);

void fsync_dir(const std::string& dir);
void put_u8(std::string& s, uint8_t v);
void put_u32(std::string& s, uint32_t v);
void put_u64(std::string& s, uint64_t v);
void put_str(std::string& s, std::string_view v);

// Bounds-checked reader over a record payload; throws std::runtime_error when short.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  std::string_view str();
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace docstore
