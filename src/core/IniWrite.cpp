/*
 * Changes one key in INI text and writes the result back to its file. setIniKeyText splits the
 * text into lines, walks them with the reader's rules for sections and keys, then rewrites or
 * inserts one line and rejoins all lines with a single ending. writeIniKey reads the current file
 * and passes it through setIniKeyText. It writes the result to path + ".tmp", syncs that file and
 * renames it over the original, removing the temporary on any failure.
 */
#include "core/IniWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Ini.h"

std::string setIniKeyText(const std::string& text, const std::string& section, const std::string& key,
                          const std::string& value) {
  // CRLF is used when the text contains any CRLF or has no newline at all (empty or one-line
  // text); otherwise LF is used. Every line is rejoined with this one ending, so a file with mixed
  // endings comes out uniform.
  const std::string eol =
      text.find("\r\n") != std::string::npos || text.find('\n') == std::string::npos ? "\r\n" : "\n";
  // Lines without their endings; the last one may be unterminated.
  std::vector<std::string> lines;
  size_t at = 0;
  // A final newline adds no empty last line ("a\n" gives one line). An unterminated last line
  // gains an ending on output.
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(at, nl - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    at = nl + 1;
  }
  const std::string sec = iniLower(section), k = iniLower(key);
  std::string cur;
  bool inSection = false, seenSection = false;
  // Starts just after the header, so a new key in an empty section lands right below it. npos
  // marks that the key was found and rewritten.
  size_t lastOfSection = 0;  // index after the section's last non-blank line
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = iniTrim(lines[i]);
    // Blank and comment lines never move lastOfSection, so a new key goes after the section's last
    // key line, before any trailing comments or blanks.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      const auto close = t.find(']');
      cur = iniLower(iniTrim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      inSection = cur == sec;
      if (inSection && !seenSection) {
        seenSection = true;
        lastOfSection = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    lastOfSection = i + 1;
    const auto eq = t.find('=');
    if (eq != std::string::npos && iniLower(iniTrim(t.substr(0, eq))) == k) {
      // The reader takes the first occurrence: that line gets the value.
      const std::string& l = lines[i];
      const size_t indent = l.find_first_not_of(" \t");
      // Indentation is kept, the name keeps its own case, and spaces around '=' are dropped: "
      // Port = 80" becomes "  Port=8080".
      lines[i] = l.substr(0, indent) + iniTrim(t.substr(0, eq)) + "=" + value;
      seenSection = true;
      lastOfSection = std::string::npos;  // done
      break;
    }
  }
  if (lastOfSection != std::string::npos) {
    if (seenSection) {
      lines.insert(lines.begin() + std::ptrdiff_t(lastOfSection), key + "=" + value);
    } else {
      // A blank line separates the new section unless the text already ends with one. The names
      // are written as passed, not lower-cased.
      if (!lines.empty() && !iniTrim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(key + "=" + value);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

bool writeIniKey(const std::string& path, const std::string& section, const std::string& key, const std::string& value,
                 std::string* why) {
  // Callers that close or unlink first restore errno, so the message reports the failed step
  // rather than the cleanup.
  const auto fail = [&](const std::string& what) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
  };
  std::string text;
  struct stat st {};
  // A missing file gives empty text and is created with mode 0644. An existing file passes its
  // permission bits on to the replacement, still subject to the umask.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot read " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  const std::string out = setIniKeyText(text, section, key, value);
  const std::string tmp = path + ".tmp";
  // O_TRUNC discards a temporary left over from an earlier failed run.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, existed ? (st.st_mode & 07777) : 0644);
  if (fd < 0) return fail("cannot create " + tmp);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without making progress.
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return fail("cannot write " + tmp);
    }
    done += size_t(n);
  }
  // close is checked too, because a deferred write error may only show there.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail("cannot flush " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return fail("cannot replace " + path);
  }
  return true;
}
