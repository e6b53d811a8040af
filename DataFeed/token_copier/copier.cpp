#include "DataFeed/token_copier/copier.h"

#include <stdexcept>

#include "core/http/http.h"

namespace token_copier {

std::string request_url(const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") throw std::invalid_argument("the panel Url is not an http or https URL");
  std::string rest = url.substr(scheme_end + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) throw std::invalid_argument("the panel Url has no host");
  if (authority.find('@') != std::string::npos) throw std::invalid_argument("the panel Url carries a user part");
  std::string host =
      authority[0] == '[' ? authority.substr(0, authority.find(']') + 1) : authority.substr(0, authority.find(':'));
  if (host.empty()) throw std::invalid_argument("the panel Url has no host");
  if (url.find_first_of(" \t\r\n") != std::string::npos) throw std::invalid_argument("the panel Url holds blanks");
  return url + "/backend/Copytokendata";
}

bool run(const core::mongo::Database& db, std::ostream& out, const std::string& ca_file,
         std::chrono::milliseconds timeout) {
  try {
    core::mongo::FindOptions opts;
    opts.projection = core::Document{{"_id", 0}};
    opts.limit = 1;
    auto docs = db.collection("LoginDetails").find(core::Document{{"username", "Admin"}}, opts);
    if (docs.empty()) throw std::runtime_error("no login record of the Admin user");
    const core::Value* url = docs[0].get("Url");
    if (!url || !url->is_string()) throw std::runtime_error("the Admin login record holds no Url text");
    core::http::Request req;
    req.url = request_url(url->as_string());
    out << req.url << std::endl;
    req.timeout = timeout;
    req.ca_file = ca_file;
    core::http::Response res = core::http::perform(req);
    out << "Copytoken API Response: " << res.status << " (" << res.body.size() << " bytes)" << std::endl;
    return res.status >= 200 && res.status < 300;
  } catch (const std::exception& e) {
    out << "Copytoken API Error: " << e.what() << std::endl;
    return false;
  }
}

}  // namespace token_copier
