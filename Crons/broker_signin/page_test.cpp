// The page's answer to a one-time code, judged against a scripted WebDriver: after the click on
// the code submit the driver answers the job's lookups from a timeline, as a browser does that
// goes from the submitted page to the page's answer (or stays on it).
#include "Crons/broker_signin/page.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// How the driver answers a look at the submitted code input ("in1").
enum class Form {
  Attached,  // still on the page
  Stale,     // gone: "stale element reference"
  NotInDoc,  // gone, as Chromium says it: an inspector error naming a node outside the document
  Broken,    // the driver fails the look for another reason
};

// What the browser shows from `at` after the click on.
struct Moment {
  std::chrono::milliseconds at;
  Form form;
  std::string ready;  // document.readyState
  std::string box;    // reference of the shown error box; empty: none
  std::string code;   // reference of a code input; empty: none
};

// A WebDriver server on the loopback with one session, "s1", that answers from a timeline.
class ScriptedDriver {
 public:
  ScriptedDriver(Moment before, std::vector<Moment> after) : before_(std::move(before)), after_(std::move(after)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedDriver() {
    stopping_ = true;
    {
      // A blocking accept wakes only for a connection.
      tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    accepter_.join();
    for (auto& t : connections_) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;  // touched by the accepting thread alone until it ends
  std::mutex mu_;                         // guards everything below
  std::set<int> open_;
  Moment before_;
  std::vector<Moment> after_;
  std::optional<std::chrono::steady_clock::time_point> clicked_;

  void accept_loop() {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      std::lock_guard lk(mu_);
      open_.insert(sock->native_handle());
      connections_.emplace_back([this, sock] { serve(*sock); });
    }
  }

  void serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> rq;
      boost::system::error_code ec;
      http::read(sock, buf, rq, ec);
      if (ec) break;
      auto [status, value] = answer(std::string(rq.method_string()), std::string(rq.target()), rq.body());
      http::response<http::string_body> rs{static_cast<http::status>(status), rq.version()};
      rs.set(http::field::content_type, "application/json; charset=utf-8");
      rs.body() = json{{"value", value}}.dump();
      rs.keep_alive(rq.keep_alive());
      rs.prepare_payload();
      http::write(sock, rs, ec);
      if (ec || !rq.keep_alive()) break;
    }
  }

  const Moment& now() const {
    if (!clicked_) return before_;
    auto since = std::chrono::steady_clock::now() - *clicked_;
    const Moment* m = &before_;
    for (const auto& a : after_)
      if (since >= a.at) m = &a;
    return *m;
  }

  static std::pair<int, json> error(int status, const std::string& code, const std::string& message = "scripted") {
    return {status, json{{"error", code}, {"message", code + ": " + message}}};
  }

  std::pair<int, json> answer(const std::string& method, const std::string& target, const std::string& body) {
    std::lock_guard lk(mu_);
    const std::string s = "/session/s1";
    if (method == "POST" && target == "/session")
      return {200, json{{"sessionId", "s1"}, {"capabilities", json::object()}}};
    if (method == "DELETE" && target == s) return {200, nullptr};
    const Moment& m = now();
    if (method == "POST" && target == s + "/element") {
      std::string how = json::parse(body).value("value", "");
      std::string found = how.find("form-msg error") != std::string::npos  ? m.box
                          : how.find("new_login_otp") != std::string::npos ? m.code
                                                                           : std::string();
      if (found.empty()) return error(404, "no such element");
      return {200, json{{"element-6066-11e4-a52e-4f735466cecf", found}}};
    }
    if (method == "POST" && target == s + "/execute/sync") return {200, m.ready};
    if (method == "POST" && target.ends_with("/click")) {
      clicked_ = std::chrono::steady_clock::now();
      return {200, nullptr};
    }
    if (method == "GET" && target.ends_with("/displayed")) return {200, true};
    if (method == "GET" && target == s + "/element/in1/name") {
      switch (m.form) {
        case Form::Attached:
          return {200, "input"};
        case Form::Stale:
          return error(404, "stale element reference");
        case Form::NotInDoc:
          return error(500, "unknown error",
                       "unhandled inspector error: {\"code\":-32000,\"message\":\"Node with given id does not "
                       "belong to the document\"}\n  (Session info: chrome=120.0.6099.224)");
        case Form::Broken:
          return error(500, "unknown error",
                       "cannot determine loading status\n  (Session info: chrome=120.0.6099.224)");
      }
    }
    return error(404, "unknown command");
  }
};

// Failed: the driver's error reaches the caller as it came.
enum class Verdict { Accepted, Refused, NoAnswer, Failed };

struct Case {
  std::string name;
  std::string earlier;  // the error box shown when the code was typed; empty: none
  std::vector<Moment> after;
  Verdict verdict;
};

const std::string kComplete = "complete", kLoading = "loading";

TEST(PageTest, JudgesTheAnswerToACodeOnlyOnceThePageHasAnswered) {
  const std::vector<Case> cases = {
      // A refusal that comes after a moment in which the browser shows neither page's elements.
      {"RefusalAfterAnEmptyMomentOnTheSubmittedPage",
       "",
       {{0ms, Form::Attached, kComplete, "", ""}, {400ms, Form::Stale, kComplete, "box2", "in2"}},
       Verdict::Refused},
      {"RefusalAfterAnEmptyPageStillLoading",
       "",
       {{0ms, Form::Stale, kLoading, "", ""}, {400ms, Form::Stale, kComplete, "box2", "in2"}},
       Verdict::Refused},
      {"RefusalShownOnTheSubmittedPage", "", {{300ms, Form::Attached, kComplete, "box2", "in1"}}, Verdict::Refused},
      {"RetryRefusedWhileTheEarlierBoxShows",
       "box1",
       {{0ms, Form::Attached, kComplete, "box1", ""}, {300ms, Form::Stale, kComplete, "box2", "in2"}},
       Verdict::Refused},
      {"AnswerAsksForTheCodeAgain", "", {{300ms, Form::Stale, kComplete, "", "in2"}}, Verdict::Refused},
      {"SignedInPage", "", {{300ms, Form::Stale, kComplete, "", ""}}, Verdict::Accepted},
      {"SignedInPageAfterLoading",
       "",
       {{0ms, Form::Stale, kLoading, "", ""}, {400ms, Form::Stale, kComplete, "", ""}},
       Verdict::Accepted},
      {"RetryAcceptedWhileTheEarlierBoxShows",
       "box1",
       {{0ms, Form::Attached, kComplete, "box1", ""}, {300ms, Form::Stale, kComplete, "", ""}},
       Verdict::Accepted},
      // Chromium's words for the submitted input once its page has moved on: the form has left.
      {"SignedInPageAsChromiumAnswers", "", {{300ms, Form::NotInDoc, kComplete, "", ""}}, Verdict::Accepted},
      {"RefusalAsChromiumAnswers",
       "",
       {{0ms, Form::NotInDoc, kLoading, "", ""}, {400ms, Form::NotInDoc, kComplete, "box2", "in2"}},
       Verdict::Refused},
      // Any other failure of the look is no answer from the page.
      {"DriverFailsTheLook", "", {{300ms, Form::Broken, kComplete, "", ""}}, Verdict::Failed},
      // The code form stays, or its elements vanish from a page that never goes: no answer.
      {"SubmittedPageStays", "", {}, Verdict::NoAnswer},
      {"EmptySubmittedPageStays", "", {{0ms, Form::Attached, kComplete, "", ""}}, Verdict::NoAnswer},
      {"PageNeverRead", "", {{0ms, Form::Stale, kLoading, "", ""}}, Verdict::NoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDriver driver({0ms, Form::Attached, kComplete, c.earlier, "in1"}, c.after);
    broker_signin::webdriver::SessionOptions o;
    o.driver_url = driver.url();
    broker_signin::webdriver::Session session(o);
    broker_signin::Page page(session, 1500ms);
    auto earlier = page.error_box();
    EXPECT_EQ(earlier.value_or(""), c.earlier);
    session.click("sub1");
    Verdict got;
    try {
      got = page.code_accepted("in1", earlier) ? Verdict::Accepted : Verdict::Refused;
    } catch (const broker_signin::webdriver::Error& e) {
      if (c.verdict == Verdict::Failed) {
        EXPECT_EQ(e.code(), "unknown error");
        EXPECT_STREQ(e.what(), "WebDriver tag name: unknown error: cannot determine loading status");
        got = Verdict::Failed;
      } else {
        EXPECT_EQ(e.code(), "timeout");
        EXPECT_STREQ(e.what(), "timed out after 1500 ms waiting for the page's answer to the one-time code");
        got = Verdict::NoAnswer;
      }
    }
    EXPECT_EQ(got, c.verdict);
    session.quit();
  }
}

}  // namespace
