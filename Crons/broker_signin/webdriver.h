#pragma once
// A small W3C WebDriver client for chromedriver, over core/http on the loopback: one browser
// session and the few commands the login job needs. Calls run on the caller's thread and block.
// Every failure throws webdriver::Error; its text names the command and the driver's error, and
// never quotes a request body (typed text may be a password or a code): for typing, not even
// the driver's message is kept.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace broker_signin::webdriver {

class Error : public std::runtime_error {
 public:
  // code: the W3C error code ("no such element", "timeout", ...); empty for transport failures.
  // Chromium's "unknown error" about a node that no longer belongs to the document is "stale
  // element reference" here; the text keeps the driver's own words.
  Error(std::string code, const std::string& what) : std::runtime_error(what), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// How an element is found: "xpath" or "css selector" and its text; `what` names it in errors.
struct Locator {
  std::string strategy;
  std::string value;
  std::string what;
};
Locator by_xpath(std::string xpath, std::string what);
// An element id as the CSS selector [id="..."]; a class name as ".name".
Locator by_id(const std::string& id, std::string what);
Locator by_class(const std::string& class_name, std::string what);

struct SessionOptions {
  std::string driver_url;         // http://127.0.0.1:<port>
  std::string browser_binary;     // goog:chromeOptions binary
  std::vector<std::string> args;  // goog:chromeOptions args
  std::chrono::milliseconds command_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds page_load_timeout{std::chrono::seconds(60)};
};

class Session {
 public:
  // Starts the browser (POST /session); throws Error when the driver refuses or cannot be reached.
  explicit Session(SessionOptions opts);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Does not end the session: call quit(), whose failure the caller must see.
  ~Session() = default;

  // Navigates and returns once the page has loaded.
  void navigate(const std::string& url);
  // The first matching element's reference, or nullopt when there is none ("no such element").
  std::optional<std::string> find(const Locator& locator);
  bool displayed(const std::string& element);
  bool enabled(const std::string& element);
  void click(const std::string& element);
  void clear(const std::string& element);
  void send_keys(const std::string& element, const std::string& text);
  // False once the element has left the page: its document was replaced or the node removed.
  bool attached(const std::string& element);
  // The current document's readyState: "loading" while its HTML is still being read.
  std::string ready_state();
  // Ends the session: the driver stops the browser. Safe to call twice.
  void quit();
  bool open() const { return !id_.empty(); }

 private:
  SessionOptions opts_;
  std::string id_;
  std::string command(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& what, bool keep_driver_message = true);
  std::string element_path(const std::string& element, const std::string& tail) const;
};

}  // namespace broker_signin::webdriver
