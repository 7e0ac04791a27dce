// The failed-login back-off of the client port, offered to the other
// places where users log in (RTSP players), so that one address or user
// name has one count of failures wherever it guesses.
#pragma once

#include <string>

namespace dozivo::ports {

// Offered by the client service. Any thread.
class tLoginBackoffPort {
 public:
  virtual ~tLoginBackoffPort() = default;
  struct tVerdict {
    bool refuse = false;          // answer with a refusal, check nothing
    bool episodeStarted = false;  // the first refusal of an episode (log it)
    int failures = 0;             // failures that led to the refusal
  };
  virtual tVerdict admitLogin(const std::string& peer, const std::string& user) = 0;
  virtual void loginResult(const std::string& peer, const std::string& user, bool ok) = 0;
};

}  // namespace dozivo::ports
