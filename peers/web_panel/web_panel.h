#pragma once
// Stand-in of the web panel's back end, for tests: answers GET /backend/Copytokendata over plain
// HTTP, or HTTPS with a test certificate, with a chosen status and body; can stall past the
// caller's time-out or drop the connection without an answer. Records every request. Listens on
// loopback addresses (127.0.0.0/8) only. Any other path is answered 404.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peers/stand_in/listening.h"

namespace peers::web_panel {

enum class Mode { Answer, Stall, Drop };

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Server {
 public:
  struct Options : stand_in::Listening {
    bool tls = false;  // HTTPS with pki's server certificate
  };
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string base_url() const;  // http(s)://<address>:<port>

  void set_answer(int status, std::string body);
  // Stall: no answer for `stall`, then the connection is closed; Drop: closed at once.
  void set_mode(Mode mode, std::chrono::milliseconds stall = std::chrono::seconds(40));
  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers::web_panel
