// The console's logins and rights, offered by the user manager's side.
// Names and passwords are UTF-8 as the page sends them; a rights text is
// one '0'/'1' per right, as the group record holds it.
#pragma once

#include <optional>
#include <string>

namespace dozivo::ports {

// A successful console login.
struct tConsoleUser {
  std::string name;
  std::string rights;  // the group's rights text
};

class tLoginPort {
 public:
  virtual ~tLoginPort() = default;
  // Login thread: checks a user name and password (may be slow; the
  // remote form, which leaves the desktop's current user alone).
  virtual std::optional<tConsoleUser> login(const std::string& name, const std::string& pass) = 0;
};

class tRightsPort {
 public:
  virtual ~tRightsPort() = default;
  // io thread: the rights text of a logged-in user's group as the user
  // manager holds it now (nullopt: the user or its group is gone), so a
  // saved change reaches sessions already open. Must not block.
  virtual std::optional<std::string> rightsNow(const std::string& name) = 0;
};

}  // namespace dozivo::ports
