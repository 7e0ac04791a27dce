#include "web/ConsolePorts.h"

#include "core/Gbk.h"
#include "core/UserMan.h"

// The remote form: the index of the user's group, which leaves the
// window-thread "current user" of the desktop console alone.
std::optional<dozivo::ports::tConsoleUser> tConsoleUsers::login(const std::string& name, const std::string& pass) {
  if (!fusers) return std::nullopt;
  const int32_t g = fusers->RemoteLogin(utf8ToGbk(name), utf8ToGbk(pass));
  char rights[cnRightsLen];
  if (g < 0 || !fusers->getright(rights, g)) return std::nullopt;
  return dozivo::ports::tConsoleUser{name, std::string(rights, sizeof rights)};
}

// Open sessions follow saved group rights; a deleted user's session ends.
std::optional<std::string> tConsoleUsers::rightsNow(const std::string& name) {
  if (!fusers) return std::nullopt;
  return rightsOfName(*fusers->snapshot(), utf8ToGbk(name));
}
