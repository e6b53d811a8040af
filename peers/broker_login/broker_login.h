#pragma once
// Stand-in of the broker's web login page over HTTPS, for the login job's tests and scenarios.
// It serves the flow a browser walks through: a first page with a Next button, the user-id form,
// the password form, the one-time-code form, and a landing page once a code was accepted. It
// checks the user id, the password and the code (its own RFC 6238 code: HMAC-SHA-1, 30 s steps,
// 6 digits; the current or the previous step, never a code already tried in that login), shows
// its error box (a div of class "form-msg error") after a refused password or code, records
// every attempt (never the password) and can be told to misbehave. Listens on 127.0.0.0/8 only.
//
// Paths: GET / (Next), POST /login/next, /login/user, /login/password, /login/code (a refusal
// shows the same form again under the error box; an accepted code redirects), GET /home.
// A login is tied to the cookie "sid" that GET / hands out.
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/testing/test_pki.h"
#include "peers/stand_in/listening.h"

namespace peers::broker_login {

using Pki = testing_support::Pki;
using testing_support::make_test_pki;

enum class Fault {
  NextNeverEnabled,  // the first Next button stays disabled
  LateElements,      // every form shows up only `late` after its page has loaded
  RefuseFirstCode,   // the first code submitted is refused once, whatever it is
  RefuseEveryCode,   // every code is refused
  RefusePassword,    // every password is refused
  SlowCodeAnswer,    // the answer to a code submit takes `code_answer_delay`: an acceptance is held
                     // back whole, a refusal's page starts at once and its error box and form follow
};
// "next-never-enabled", "late-elements", "refuse-first-code", "refuse-every-code",
// "refuse-password", "slow-code-answer"; throws std::invalid_argument for another name.
Fault fault_named(const std::string& name);

struct Attempt {
  std::string step;  // "user", "password" or "code"
  std::string user_id;
  std::string code;  // the code typed ("code" step only)
  bool accepted = false;
};

// The code of the step that holds `now` for a raw secret; the Base32 text of raw bytes.
std::string code_at(const std::string& secret, std::time_t now);
std::string base32(const std::string& bytes);

class Server {
 public:
  struct Options : stand_in::Listening {
    std::string user_id;
    std::string password;
    std::string secret;  // raw bytes of the one-time-code secret
    std::chrono::milliseconds late{std::chrono::seconds(2)};
    std::chrono::milliseconds code_answer_delay{300};
    int threads = 16;  // serving threads at the start; more start when kept connections hold them all
  };
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string host() const;  // <address>:<port>
  void stop();

  void set_fault(Fault fault);
  void clear_faults();
  std::vector<Attempt> attempts() const;
  // Logins that reached the landing page.
  int signed_in() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers::broker_login
