#pragma once
// An io_context run on a thread of its own until stop(): the event loop of the websocket
// stand-ins and of the HTTP frame's accepting. Every handler runs on that one thread, so what
// they share needs no lock of its own. The constructor starts the thread (named as given);
// stop() closes what the stand-in names, lets the handlers still queued run out and joins.
#include <utility>  // before Boost.Asio, whose awaitable.hpp needs std::exchange

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace peers::stand_in {

class IoThread {
 public:
  explicit IoThread(std::string name);  // running when it returns
  ~IoThread();                          // stop() with nothing to close
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Runs fn on the loop's thread and returns once it has run, throwing what it threw. Not from
  // the loop's thread, and not after stop().
  void run_here(std::function<void()> fn);

  // Runs `closer` on the loop (it closes the acceptors and sessions that keep handlers coming),
  // then lets the loop run out; one that has not within 5 s is stopped, its queued handlers left
  // unrun. Joins the thread. The first call does it; later ones return at once.
  void stop(std::function<void()> closer = {});

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::promise<void> ran_out_;  // set once run() has returned
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace peers::stand_in
