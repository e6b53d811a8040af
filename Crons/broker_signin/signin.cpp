#include "Crons/broker_signin/signin.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <spdlog/spdlog.h>
#include <thread>

#include "Crons/broker_signin/driver_process.h"
#include "Crons/broker_signin/one_time_code.h"
#include "Crons/broker_signin/page.h"
#include "Crons/broker_signin/webdriver.h"
#include "Crons/cron_status/cron_status.h"
#include "utils/store_links.h"

namespace broker_signin {

namespace {

namespace fs = std::filesystem;
using webdriver::Session;

void record(const Deps& deps, std::string_view status, std::string_view message) {
  cron_status::log_broker_status(cron_status::Target{deps.database}, kCron, kType, status, message);
}

struct Credential {
  std::string user;
  std::string password;
  std::string secret;
};

Credential read_credential(const Deps& deps) {
  auto doc = deps.database().collection(std::string(kCredentials)).find_one({{"PanelUser", "Admin"}});
  if (!doc) {
    record(deps, "failed", "No credentials found");
    throw std::runtime_error("Broker credentials not found.");
  }
  Credential c;
  std::pair<const char*, std::string*> fields[] = {
      {"username", &c.user}, {"Password", &c.password}, {"DOB", &c.secret}};
  for (auto& [name, out] : fields) {
    const core::Value* v = doc->get(name);
    // A field that holds no text cannot be typed: it counts as missing.
    if (!v || !v->is_string()) {
      std::string quoted = std::string("'") + name + "'";
      record(deps, "failed", "Missing field: " + quoted);
      throw std::runtime_error("Missing expected broker credential field: " + quoted);
    }
    *out = v->as_string();
  }
  return c;
}

// Steps from the page's first Next button to the verdict on the codes.
void sign_in(Session& s, const Deps& deps, const Credential& c) {
  Page page(s, deps.wait_limit);
  s.navigate("https://" + deps.settings.login_host + "/");
  s.click(page.clickable(webdriver::by_xpath(kNextButton, "the first Next button")));
  s.send_keys(page.present(webdriver::by_xpath(kUserInput, "the user-id input")), c.user);
  auto submit = webdriver::by_xpath(kSubmitButton, "the submit button");
  s.click(page.clickable(submit));
  std::string password = page.clickable(webdriver::by_id(kPasswordId, "the password input"));
  s.clear(password);
  s.send_keys(password, c.password);
  s.click(page.clickable(submit));

  OneTimeCode codes(c.secret);
  auto code_input = webdriver::by_id(kCodeId, "the code input");
  auto code_submit = webdriver::by_class(kCodeSubmitClass, "the code submit button");

  std::string input = page.clickable(code_input);
  s.clear(input);
  std::string code = codes.at(deps.now());
  spdlog::info("Generated the TOTP, entering it.");
  s.send_keys(input, code);
  std::optional<std::string> earlier = page.error_box();
  s.click(page.clickable(code_submit));
  if (page.code_accepted(input, earlier)) {
    spdlog::info("TOTP accepted, logged in successfully.");
    return;
  }

  spdlog::warn("Invalid TOTP, retrying...");
  deps.pause(deps.retry_pause);
  // The refused code stays refused for the rest of its step: wait for the next one first.
  for (int tries = 0; codes.at(deps.now()) == code && tries < 3; ++tries) {
    std::time_t now = deps.now();
    deps.pause(std::chrono::seconds(kStepSeconds - now % kStepSeconds) + std::chrono::milliseconds(50));
  }
  input = page.clickable(code_input);
  s.clear(input);
  std::string retry = codes.at(deps.now());
  if (retry == code) throw std::runtime_error("no fresh one-time code: the clock does not move on");
  spdlog::info("Generated a retry TOTP, entering it.");
  earlier = page.error_box();
  s.send_keys(input, retry);
  s.click(page.clickable(code_submit));
  if (!page.code_accepted(input, earlier)) throw std::runtime_error("one-time code refused twice");
  spdlog::info("TOTP accepted, logged in successfully.");
}

}  // namespace

Settings settings_from_env() {
  Settings s;
  auto host = store_links::optional_setting("BROKER_LOGIN_HOST");
  if (!host || host->empty()) throw store_links::SettingError("BROKER_LOGIN_HOST is not set");
  s.login_host = *host;
  s.chrome = store_links::setting("BROKER_LOGIN_CHROME", kDefaultChrome);
  s.chromedriver = store_links::setting("BROKER_LOGIN_CHROMEDRIVER", kDefaultChromedriver);
  return s;
}

std::vector<std::string> browser_args(bool as_root, const std::string& profile_dir) {
  std::vector<std::string> args = {"--headless"};
  // The sandbox needs an unprivileged user; as root the browser will not start with it.
  if (as_root) args.push_back("--no-sandbox");
  for (const char* a : {"--disable-dev-shm-usage", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic"})
    args.emplace_back(a);
  args.push_back("--user-data-dir=" + profile_dir);
  return args;
}

void aliceblue_auto_login(const Deps& deps) {
  Credential c = read_credential(deps);
  spdlog::info("Fetched credentials for user: {}", c.user);
  record(deps, "info", "Login attempt started");

  // The browser's profile and scratch files, all removed after the run.
  PrivateDir private_dir("broker_signin");
  fs::path profile = private_dir.path() / "profile", scratch = private_dir.path() / "tmp";
  fs::create_directory(profile);
  fs::create_directory(scratch);
  ChromeDriver driver(deps.settings.chromedriver, scratch.string());
  webdriver::SessionOptions opts;
  opts.driver_url = driver.url();
  opts.browser_binary = deps.settings.chrome;
  opts.args = browser_args(::geteuid() == 0, profile.string());
  Session session(opts);

  try {
    sign_in(session, deps, c);
    record(deps, "success", "Auto login successful");
  } catch (const std::exception& e) {
    spdlog::error("Login failed: {}", e.what());
    record(deps, "failed", std::string("Exception: ") + e.what());
    try {
      session.quit();
    } catch (const std::exception&) {
      // The driver's group is ended below either way; the run's own error is what counts.
    }
    driver.stop();
    throw;
  }
  session.quit();
  driver.stop();
}

int run_program() {
  spdlog::set_default_logger(cron_status::job_logger("broker_signin"));
  try {
    Deps deps;
    deps.settings = settings_from_env();
    deps.database = []() -> core::mongo::Database& { return store_links::Get_Mongo_Conn(); };
    deps.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    aliceblue_auto_login(deps);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "broker_signin: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace broker_signin
