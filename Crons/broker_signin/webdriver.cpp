#include "Crons/broker_signin/webdriver.h"

#include <nlohmann/json.hpp>

#include "core/http/http.h"

namespace broker_signin::webdriver {

namespace {

using json = nlohmann::json;

// The W3C name of the field that holds an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
// The inspector's words for an element of a document that has been replaced.
constexpr const char* kNodeGone = "Node with given id does not belong to the document";

std::string css_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The driver's message on one line, without the session details and stack it appends.
std::string message_text(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line.rfind("(Session info", 0) == 0 || line.rfind("(Driver info", 0) == 0) continue;
    if (line.rfind("Stacktrace", 0) == 0) break;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

Locator by_xpath(std::string xpath, std::string what) { return {"xpath", std::move(xpath), std::move(what)}; }
Locator by_id(const std::string& id, std::string what) {
  return {"css selector", "[id=" + css_string(id) + "]", std::move(what)};
}
Locator by_class(const std::string& class_name, std::string what) {
  return {"css selector", "." + class_name, std::move(what)};
}

Session::Session(SessionOptions opts) : opts_(std::move(opts)) {
  json chrome = {{"binary", opts_.browser_binary},
                 {"args", opts_.args},
                 // chromedriver otherwise asks the browser to log to the driver's output.
                 {"excludeSwitches", json::array({"enable-logging"})}};
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions", chrome},
                   {"timeouts", {{"pageLoad", opts_.page_load_timeout.count()}, {"implicit", 0}}}}}}}};
  std::string value = command("POST", "/session", caps.dump(), "new session");
  json v = json::parse(value, nullptr, false);
  if (!v.is_object() || !v.contains("sessionId") || !v["sessionId"].is_string())
    throw Error("", "WebDriver new session: the driver's answer names no session");
  id_ = v["sessionId"].get<std::string>();
}

std::string Session::command(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& what, bool keep_driver_message) {
  core::http::Request rq;
  rq.method = method;
  rq.url = opts_.driver_url + path;
  rq.timeout = opts_.command_timeout;
  if (method != "GET" && method != "DELETE") {
    rq.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    rq.body = body;
  }
  core::http::Response rs;
  try {
    rs = core::http::perform(rq);
  } catch (const core::http::Error& e) {
    throw Error("", "WebDriver " + what + ": " + e.what());
  }
  json answer = json::parse(rs.body, nullptr, false);
  const json* value = nullptr;
  if (answer.is_object() && answer.contains("value")) value = &answer["value"];
  if (rs.status != 200) {
    std::string code, message;
    if (value && value->is_object()) {
      if (value->contains("error") && (*value)["error"].is_string()) code = (*value)["error"];
      if (value->contains("message") && (*value)["message"].is_string()) message = (*value)["message"];
    }
    std::string text = "WebDriver " + what + ": " + (code.empty() ? "HTTP " + std::to_string(rs.status) : code);
    // Chromium answers a look at a node whose document has gone (a page that moved on mid-look)
    // with an inspector error, not with the code W3C gives such an element.
    const bool code_is_stale = code == "unknown error" && message.find(kNodeGone) != std::string::npos;
    if (keep_driver_message && !message.empty()) {
      std::string line = message_text(message);
      // chromedriver repeats the code at the start of its message.
      while (!code.empty() && (line.rfind(code + ": ", 0) == 0 || line.rfind(code + "; ", 0) == 0))
        line = line.substr(code.size() + 2);
      if (!line.empty() && line != code) text += ": " + line;
    }
    throw Error(code_is_stale ? "stale element reference" : code, text);
  }
  if (!value) throw Error("", "WebDriver " + what + ": the driver's answer is not WebDriver JSON");
  return value->dump();
}

std::string Session::element_path(const std::string& element, const std::string& tail) const {
  return "/session/" + id_ + "/element/" + element + tail;
}

void Session::navigate(const std::string& url) {
  command("POST", "/session/" + id_ + "/url", json{{"url", url}}.dump(), "open " + url);
}

std::optional<std::string> Session::find(const Locator& locator) {
  std::string value;
  try {
    value = command("POST", "/session/" + id_ + "/element",
                    json{{"using", locator.strategy}, {"value", locator.value}}.dump(), "find " + locator.what);
  } catch (const Error& e) {
    if (e.code() == "no such element") return std::nullopt;
    throw;
  }
  json v = json::parse(value, nullptr, false);
  if (!v.is_object() || !v.contains(kElementKey) || !v[kElementKey].is_string())
    throw Error("", "WebDriver find " + locator.what + ": the answer holds no element");
  return v[kElementKey].get<std::string>();
}

bool Session::displayed(const std::string& element) {
  // chromedriver's own command: W3C leaves "displayed" to the client.
  json v = json::parse(command("GET", element_path(element, "/displayed"), "", "displayed"), nullptr, false);
  return v.is_boolean() && v.get<bool>();
}

bool Session::enabled(const std::string& element) {
  json v = json::parse(command("GET", element_path(element, "/enabled"), "", "enabled"), nullptr, false);
  return v.is_boolean() && v.get<bool>();
}

void Session::click(const std::string& element) { command("POST", element_path(element, "/click"), "{}", "click"); }

void Session::clear(const std::string& element) { command("POST", element_path(element, "/clear"), "{}", "clear"); }

void Session::send_keys(const std::string& element, const std::string& text) {
  std::string body = json{{"text", text}}.dump();
  command("POST", element_path(element, "/value"), body, "type text", false);
  std::fill(body.begin(), body.end(), '\0');
}

bool Session::attached(const std::string& element) {
  try {
    command("GET", element_path(element, "/name"), "", "tag name");
    return true;
  } catch (const Error& e) {
    // chromedriver names an element of a replaced document either way.
    if (e.code() == "stale element reference" || e.code() == "no such element") return false;
    throw;
  }
}

std::string Session::ready_state() {
  json v = json::parse(
      command("POST", "/session/" + id_ + "/execute/sync",
              json{{"script", "return document.readyState;"}, {"args", json::array()}}.dump(), "read the page's state"),
      nullptr, false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void Session::quit() {
  if (id_.empty()) return;
  std::string id = std::move(id_);
  id_.clear();
  command("DELETE", "/session/" + id, "", "end session");
}

}  // namespace broker_signin::webdriver
