/*
 * Sends HTTP requests through libcurl and gives back the answer or throws an Error with a kind.
 * perform checks the request and repeats perform_once after certain failures; perform_once sets up
 * a handle, runs the transfer and lets the callbacks fill the body and headers of the Response.
 * Handles of kept connections wait in a pool shared by all threads behind a mutex, and a handle
 * belongs to one call while it is out of the pool. Options on a handle point at locals of
 * perform_once, so they are reset before the handle goes back.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace core::http {
namespace {

// libcurl's global set-up has to come before the first handle is made, so perform calls this
// first; call_once makes threads that arrive together wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A max of 0 means no limit. over lets perform_once tell a stop for length from other write
// failures.
struct BodySink {
  std::string* body;
  size_t max;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // Checked before appending, so the body never passes the limit: with max 10 and 8 bytes held, a
  // piece of 3 is refused whole, while one of 2 still fits.
  if (sink->max && sink->body->size() + size * n > sink->max) {
    sink->over = true;
    return 0;  // libcurl stops the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line, and the data has no ending zero, hence the view
// with a length. Clearing at a status line leaves only the headers of the last answer, also after
// redirects.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) headers->clear();  // a new answer (after 100 Continue, say)
  // Splits at the first colon, so values may hold colons themselves. Status lines and the blank
  // line at the end have none and normally add nothing.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
      return s;
    };
    headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// The kind decides whether perform tries again: only Connect and Timeout are repeated. Codes not
// listed become Transport.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_INTERFACE_FAILED:
      return ErrorKind::Bind;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Transport;
  }
}

// The part of the URL before any query: enough to say where a request went, never its data.
std::string where(const std::string& url) { return url.substr(0, url.find('?')); }

using Handle = std::unique_ptr<CURL, EasyDeleter>;

// Idle sessions whose connection libcurl keeps open, by scheme, host, port, source address and
// CA file. A session is taken out for one request and put back only after a clean answer.
class KeptSessions {
 public:
  static KeptSessions& instance() {
    static auto* pool = new KeptSessions();  // never destroyed: threads may still send at exit
    return *pool;
  }
  // Moves the handle out, so no two threads use one at a time. The one put back last goes first,
  // as its connection has been idle the shortest. Null means the caller must make a new one.
  Handle take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    Handle h = std::move(it->second.back());
    it->second.pop_back();
    return h;
  }
  void put_back(const std::string& key, Handle h) {
    std::lock_guard lk(mu_);
    auto& v = idle_[key];
    // With 16 already waiting under the key, the handle is not stored and its destruction closes
    // the connection.
    if (v.size() < kMaxIdlePerKey) v.push_back(std::move(h));
  }
  void clear() {
    // Declared before the lock, so it is destroyed after the lock is released, and the connections
    // close without holding up other threads. Handles out on a request are not touched and may
    // come back later.
    std::map<std::string, std::vector<Handle>> gone;
    std::lock_guard lk(mu_);
    gone.swap(idle_);
  }

 private:
  static constexpr size_t kMaxIdlePerKey = 16;
  std::mutex mu_;
  std::map<std::string, std::vector<Handle>> idle_;
};

// The search for the end of the origin starts after "://", or the slashes there would end it. Path
// and query are left out, so requests to different paths share a connection. The line breaks keep
// the three parts apart.
std::string session_key(const Request& rq) {
  auto scheme_end = rq.url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::string origin = rq.url.substr(0, rq.url.find_first_of("/?#", start));
  return origin + '\n' + rq.source_ip + '\n' + rq.ca_file;
}

// A kept connection is used only while younger than this: servers close idle connections, and a
// request sent just as that happens fails.
constexpr long kMaxConnectionAgeSeconds = 20;

// Counts the requests a transfer sends: a second one without a redirect is libcurl resending
// after a kept connection broke, which is refused.
struct SendGuard {
  int sent = 0;
  bool refused = false;
};
// libcurl calls this when the connection is ready and the request is about to go out, so the abort
// comes before the second copy is sent.
int on_prereq(void* user, char*, char*, int, int) {
  auto* g = static_cast<SendGuard*>(user);
  if (++g->sent > 1) {
    g->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

Response perform_once(const Request& rq) {
  // A redirect sends a further request within one transfer, which the guard would take for a
  // resend, so such requests do not use the pool.
  const bool keep = rq.keep_alive && !rq.follow_redirects;
  std::string key;
  Handle h;
  if (keep) {
    key = session_key(rq);
    h = KeptSessions::instance().take(key);
    if (h) curl_easy_reset(h.get());  // options only: its connection stays
  }
  if (!h) h.reset(curl_easy_init());
  if (!h) throw Error(ErrorKind::Transport, "http: cannot create a session");
  CURL* c = h.get();
  Response rs;
  // An empty text after a failure means libcurl gave no detail, and the general text for the code
  // is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  SendGuard guard;

  curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for time-outs, which do not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (keep) {
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &guard);
  } else {
    // Without keep the transfer opens its own connection and closes it afterwards.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks that the host name match the certificate.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!rq.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, rq.ca_file.c_str());
  std::string iface;
  if (!rq.source_ip.empty()) {
    // The prefix makes libcurl read the value as an address or host name, never as the name of a
    // network interface.
    iface = "host!" + rq.source_ip;
    curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
    // The source address is IPv4, so the target must be resolved to IPv4 as well.
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  }
  if (rq.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.timeout.count()));
    if (rq.timeout_per_read) {
      // Fails (as a time-out) when less than a byte a second arrives for that long.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Whole seconds, rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1.
      // Rounding down could give 0, which switches the check off.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>((rq.timeout.count() + 999) / 1000));
    } else {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.timeout.count()));
    }
  }
  if (rq.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (rq.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }
  if (rq.body) {
    // libcurl does not copy the body, so rq.body must stay unchanged until the transfer ends. The
    // size is given because the body may hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body->size()));
    // Setting a body turns the request into a POST; this puts the method name back.
    if (rq.method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  }

  curl_slist* raw = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : rq.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    // libcurl takes "Name:" with nothing after it as an order to leave the header out; "Name;"
    // sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  // libcurl would label a body as a form; the body goes as it is unless the caller names a type.
  if (rq.body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  // Leaves out the Expect header, with which libcurl may wait for a 100 Continue before sending a
  // larger body.
  raw = curl_slist_append(raw, "Expect:");
  // libcurl keeps only the pointer, so the list must live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> list(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&rs.body, rq.max_body};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (rq.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rs.headers);

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (sink.over) detail = "the answer is longer than " + std::to_string(rq.max_body) + " bytes";
    // Checked last, so this text wins. The new code maps to Transport, which perform does not
    // repeat.
    if (guard.refused) {
      detail = "the kept connection closed without an answer; the request is not sent again";
      code = CURLE_GOT_NOTHING;
    }
    std::string text = "http " + rq.method + " " + where(rq.url);
    if (!rq.source_ip.empty()) text += " from " + rq.source_ip;
    // The throw destroys the handle, so a session with a failed transfer does not reach the pool.
    // The message leaves out the query of the URL.
    throw Error(kind_of(code), text + ": " + detail);
  }
  // A status such as 404 or 500 is no error here; the caller gets it in the Response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rs.status);
  char* ip = nullptr;
  // The text belongs to the handle, so it is read before the reset below.
  if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) rs.local_ip = ip;
  long connects = 0;
  // The count is of new connections made for this transfer, so 0 means a kept one served it.
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) rs.reused_connection = connects == 0;
  if (keep) {
    // The handle no longer points at this call's buffers once its options are reset.
    curl_easy_reset(c);
    KeptSessions::instance().put_back(key, std::move(h));
  }
  return rs;
}

}  // namespace

void close_kept_connections() { KeptSessions::instance().clear(); }

bool is_ipv4(std::string_view text) {
  if (text.size() > 15) return false;
  std::string s(text);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Gives the first header of that name, ignoring case; later ones with the same name are not seen.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

Response perform(const Request& rq) {
  global_init();
  if (!rq.source_ip.empty() && !is_ipv4(rq.source_ip))
    throw Error(ErrorKind::InvalidRequest, "http: the source address is not an IPv4 address");
  for (int attempt = 0;; ++attempt) {
    try {
      return perform_once(rq);
    } catch (const Error& e) {
      bool again = e.kind() == ErrorKind::Connect || e.kind() == ErrorKind::Timeout;
      // retries counts the tries after the first: 2 allows three in all, with waits of 100 and 200
      // ms between them. Otherwise the same error goes on to the caller.
      if (!again || attempt >= rq.retries) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100) * (attempt + 1));
    }
  }
}

}  // namespace core::http
