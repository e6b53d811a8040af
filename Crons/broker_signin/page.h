#pragma once
// The login page as the job meets it: its elements, and the waits of the login steps, each within
// its own limit, on the caller's browser session. A wait polls every 100 ms; a lookup the page
// answers with "no such element" or "stale element reference" is a condition not met yet, any
// other driver error is thrown as it came. A wait that runs out throws webdriver::Error "timeout"
// with a text naming what it waited for.
#include <chrono>
#include <optional>
#include <string>

#include "Crons/broker_signin/webdriver.h"

namespace broker_signin {

// The page's elements, as the job locates them.
inline constexpr const char* kNextButton = R"(//button[@type="submit" and @id="buttonLabel_Next"])";
inline constexpr const char* kUserInput = R"(//input[@placeholder="User ID / Mobile Number / Email"])";
inline constexpr const char* kSubmitButton = R"(//button[@type="submit" and contains(@class,"submitButton")])";
inline constexpr const char* kPasswordId = "new_login_password";
inline constexpr const char* kCodeId = "new_login_otp";
inline constexpr const char* kCodeSubmitClass = "submitButton";
inline constexpr const char* kErrorBox = R"(//div[@class="form-msg error"])";

class Page {
 public:
  Page(webdriver::Session& session, std::chrono::milliseconds limit) : s_(session), limit_(limit) {}

  // The element once found; once found, displayed and enabled.
  std::string present(const webdriver::Locator& l) { return wait(l, false); }
  std::string clickable(const webdriver::Locator& l) { return wait(l, true); }

  // A shown error box, if any (its reference).
  std::optional<std::string> error_box();

  // After a code was submitted from the form holding `input`: false when the page refuses it (an
  // error box other than `earlier` shows, or its answer asks for a code again), true when its
  // answer is a page with neither. Only a page read after the submitted form has left counts:
  // between the two pages a lookup finds nothing, which is no answer. Throws when no answer
  // comes within the limit.
  bool code_accepted(const std::string& input, const std::optional<std::string>& earlier);

 private:
  webdriver::Session& s_;
  std::chrono::milliseconds limit_;
  webdriver::Locator box_ = webdriver::by_xpath(kErrorBox, "the error box");
  webdriver::Locator code_ = webdriver::by_id(kCodeId, "the code input");

  // The submitted form has left the page and the page that replaced it has been read.
  bool answered(const std::string& input);
  std::string wait(const webdriver::Locator& l, bool clickable);
};

}  // namespace broker_signin
