#include "Crons/broker_signin/page.h"

#include <thread>

namespace broker_signin {

namespace {

constexpr std::chrono::milliseconds kPoll{100};

// Errors of a lookup that mean "the page is changing": the condition is not met yet.
bool not_yet(const webdriver::Error& e) {
  return e.code() == "no such element" || e.code() == "stale element reference";
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::optional<std::string> Page::error_box() {
  try {
    auto box = s_.find(box_);
    if (box && s_.displayed(*box)) return box;
  } catch (const webdriver::Error& e) {
    if (!not_yet(e)) throw;
  }
  return std::nullopt;
}

bool Page::code_accepted(const std::string& input, const std::optional<std::string>& earlier) {
  auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    auto box = error_box();
    if (box && box != earlier) return false;
    if (answered(input)) {
      // One look at the page that answered.
      if (error_box()) return false;
      try {
        return !s_.find(code_);
      } catch (const webdriver::Error& e) {
        if (!not_yet(e)) throw;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw webdriver::Error(
          "timeout", "timed out after " + seconds_text(limit_) + " waiting for the page's answer to the one-time code");
    std::this_thread::sleep_for(kPoll);
  }
}

bool Page::answered(const std::string& input) {
  try {
    return !s_.attached(input) && s_.ready_state() != "loading";
  } catch (const webdriver::Error& e) {
    if (!not_yet(e)) throw;
    return false;
  }
}

std::string Page::wait(const webdriver::Locator& l, bool clickable) {
  auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    try {
      auto e = s_.find(l);
      if (e && (!clickable || (s_.displayed(*e) && s_.enabled(*e)))) return *e;
    } catch (const webdriver::Error& err) {
      if (!not_yet(err)) throw;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw webdriver::Error("timeout", "timed out after " + seconds_text(limit_) + " waiting for " + l.what +
                                            (clickable ? " to be clickable" : " to be present"));
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace broker_signin
