#pragma once
// The broker web login job: signs the admin account in on the broker's web login page with a
// headless browser and a time-based one-time code, and records the run as `CronStatusLogs`
// rows ("broker_signin", "login"). Runs on the caller's thread. Throws on every failed run
// (the program then exits 1); a status row that cannot be stored never fails it.
//
// After each code it waits for the page's answer: a new error box (a refusal), or the submitted
// form gone and the page that replaced it read; that page is a refusal when it shows the error box
// or the code input, an acceptance otherwise. A refused first code is retried once with a code of
// a later step; a refused retry, or no answer in time, fails the run. Neither the password, nor the
// secret, nor a code reaches a log line, a row or an error text.
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/mongo/mongo.h"

namespace broker_signin {

inline constexpr std::string_view kCron = "broker_signin";
inline constexpr std::string_view kType = "login";
inline constexpr std::string_view kCredentials = "BrokerCredential";

struct Settings {
  std::string login_host;    // BROKER_LOGIN_HOST: host[:port] of the login page (required)
  std::string chrome;        // BROKER_LOGIN_CHROME
  std::string chromedriver;  // BROKER_LOGIN_CHROMEDRIVER
};
inline constexpr const char* kDefaultChrome = "/usr/bin/google-chrome-stable";
inline constexpr const char* kDefaultChromedriver = "/usr/local/bin/chromedriver";

// From the environment (after `.env`); throws store_links::SettingError when the host is unset.
Settings settings_from_env();

// The browser's arguments, in order: the job's three, then those that keep the browser off every
// host but the login page, then its private profile. "--no-sandbox" only when running as root.
std::vector<std::string> browser_args(bool as_root, const std::string& profile_dir);

struct Deps {
  std::function<core::mongo::Database&()> database;  // the trade database
  Settings settings;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };  // clock of the codes
  std::function<void(std::chrono::milliseconds)> pause;                  // sleeps
  std::chrono::milliseconds wait_limit{std::chrono::seconds(10)};        // each element wait
  std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};
};

// One run. Errors: "Broker credentials not found.", "Missing expected broker credential field:
// '<name>'", a store error, a browser start failure, or the page step's error.
void aliceblue_auto_login(const Deps& deps);

// The program: settings and the trade database from store_links; 0 on success, 1 with
// "broker_signin: <error>" on standard error otherwise.
int run_program();

}  // namespace broker_signin
