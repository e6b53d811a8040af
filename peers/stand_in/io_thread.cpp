/*
 * Keeps an io_context running on a named thread by holding a work guard. Other threads hand it
 * work by posting, then wait on a future or on the join.
 */
#include "peers/stand_in/io_thread.h"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <chrono>

namespace peers::stand_in {

IoThread::IoThread(std::string name) : work_(boost::asio::make_work_guard(io_)) {
  thread_ = std::thread([this, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.c_str());
    io_.run();
    ran_out_.set_value();
  });
}

IoThread::~IoThread() { stop(); }

void IoThread::run_here(std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  boost::asio::post(io_, [&task] { task(); });
  done.get();
}

void IoThread::stop(std::function<void()> closer) {
  if (stopped_.exchange(true)) return;
  boost::asio::post(io_, [this, closer = std::move(closer)] {
    if (closer) closer();
    // Without the guard, run() returns as soon as no handler or pending operation is left.
    work_.reset();
  });
  if (ran_out_.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
  thread_.join();
}

}  // namespace peers::stand_in
