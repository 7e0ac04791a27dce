#include "sources/onvif/OnvifDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "sources/onvif/OnvifSoap.h"

namespace dozivo::sources {

std::string probeMessage(std::string_view messageId) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<s:Header><a:MessageID>" +
         xmlEscape(messageId) +
         "</a:MessageID><a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
         "</s:Envelope>";
}

namespace {

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  // Control characters would only disturb a log line or a table cell.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// Whitespace-separated items of a list element, each at most kOnvifMaxText long.
std::vector<std::string> items(const char* text, size_t cap) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string one;
  while (out.size() < cap && in >> one)
    if (one.size() <= kOnvifMaxText) out.push_back(one);
  return out;
}

void addUnique(std::vector<std::string>& to, const std::vector<std::string>& more, size_t cap) {
  for (const std::string& m : more)
    if (to.size() < cap && std::find(to.begin(), to.end(), m) == to.end()) to.push_back(m);
}

}  // namespace

bool parseProbeMatches(std::string_view datagram, std::string_view messageId, const std::string& from,
                       std::vector<tOnvifDevice>& out) {
  if (datagram.size() > kOnvifMaxDatagram) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default)) return false;
  const pugi::xml_node env = childNamed(doc, "Envelope");
  const pugi::xml_node relates = childNamed(childNamed(env, "Header"), "RelatesTo");
  if (!messageId.empty() && std::string_view(relates.text().get()) != messageId) return false;
  const pugi::xml_node matches = bodyElement(doc);
  if (!matches || localName(matches) != "ProbeMatches") return false;
  size_t seen = 0;
  for (pugi::xml_node m = matches.first_child(); m && seen < kOnvifMaxMatches; m = m.next_sibling()) {
    if (m.type() != pugi::node_element || localName(m) != "ProbeMatch") continue;
    ++seen;
    tOnvifDevice d;
    d.endpoint = childNamed(childNamed(m, "EndpointReference"), "Address").text().get();
    if (d.endpoint.empty() || d.endpoint.size() > kOnvifMaxText) continue;
    for (std::string& x : items(childNamed(m, "XAddrs").text().get(), kOnvifMaxAddrs * 4))
      if (x.rfind("http://", 0) == 0 && d.xaddrs.size() < kOnvifMaxAddrs) d.xaddrs.push_back(std::move(x));
    d.scopes = items(childNamed(m, "Scopes").text().get(), kOnvifMaxScopes);
    d.from = from;
    auto it = std::find_if(out.begin(), out.end(), [&](const tOnvifDevice& o) { return o.endpoint == d.endpoint; });
    if (it == out.end()) {
      if (out.size() >= kOnvifMaxDevices) continue;
      out.push_back(tOnvifDevice{d.endpoint, {}, {}, {}, {}, d.from, {}});
      it = out.end() - 1;
    }
    addUnique(it->xaddrs, d.xaddrs, kOnvifMaxAddrs);
    addUnique(it->scopes, d.scopes, kOnvifMaxScopes);
    for (const std::string& s : it->scopes) {
      constexpr std::string_view kName = "onvif://www.onvif.org/name/", kHw = "onvif://www.onvif.org/hardware/",
                                 kLoc = "onvif://www.onvif.org/location/";
      if (s.rfind(kName, 0) == 0 && it->name.empty())
        it->name = percentDecoded(std::string_view(s).substr(kName.size()));
      if (s.rfind(kHw, 0) == 0 && it->hardware.empty())
        it->hardware = percentDecoded(std::string_view(s).substr(kHw.size()));
      if (s.rfind(kLoc, 0) == 0 && it->location.empty())
        it->location = percentDecoded(std::string_view(s).substr(kLoc.size()));
    }
  }
  return seen > 0;
}

namespace {

bool parseAddr(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1) return false;
  } catch (...) {
    return false;
  }
  if (port <= 0 || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

struct tFd {
  int fd;
  ~tFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<tOnvifDevice> tOnvifDiscovery::run(std::string& error) const {
  std::vector<tOnvifDevice> found;
  error.clear();
  sockaddr_in to{};
  if (fopt.to.empty()) {
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  } else if (!parseAddr(fopt.to, to)) {
    error = "ONVIF discovery: bad address \"" + fopt.to + "\" (IPv4:PORT)";
    return found;
  }
  const tFd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    error = std::string("ONVIF discovery: socket: ") + std::strerror(errno);
    return found;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!fopt.iface.empty()) {
    if (inet_pton(AF_INET, fopt.iface.c_str(), &local.sin_addr) != 1) {
      error = "ONVIF discovery: bad interface address \"" + fopt.iface + "\"";
      return found;
    }
    if (fopt.to.empty()) {
      in_addr ifa = local.sin_addr;
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
  }
  if (fopt.to.empty()) {
    const unsigned char ttl = 1;  // the local segment only
    setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = std::string("ONVIF discovery: bind ") + (fopt.iface.empty() ? "0.0.0.0" : fopt.iface) + ": " +
            std::strerror(errno);
    return found;
  }
  const std::string id = randomUrnUuid();
  const std::string probe = probeMessage(id);
  if (::sendto(s.fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    error = std::string("ONVIF discovery: send: ") + std::strerror(errno);
    return found;
  }
  const auto end = std::chrono::steady_clock::now() + fopt.wait;
  std::string buf(kOnvifMaxDatagram + 1, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // A datagram longer than the buffer is cut; one over the limit is dropped whole.
    const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n <= 0 || static_cast<size_t>(n) > kOnvifMaxDatagram) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    parseProbeMatches(std::string_view(buf.data(), static_cast<size_t>(n)), id,
                      std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)), found);
  }
  return found;
}

}  // namespace dozivo::sources
