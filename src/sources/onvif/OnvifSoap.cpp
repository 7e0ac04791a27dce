/*
 * Builds ONVIF SOAP 1.2 requests and reads the faults that come back. soapEnvelope wraps a body
 * and, when a user is given, puts the WS-Security UsernameToken header first. usernameTokenHeader
 * draws a random nonce, formats Created with isoUtc and hashes nonce, Created and password through
 * passwordDigest. On the reply side, parseSoapFault parses the text with pugixml and reads Code,
 * Subcode and Reason through the prefix-blind helpers localName, childNamed and bodyElement,
 * falling back to SOAP 1.1 fields. faultText turns the result into one log line.
 */
#include "sources/onvif/OnvifSoap.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <pugixml.hpp>

namespace dozivo::sources {

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string all;
  all.reserve(nonce.size() + created.size() + password.size());
  // The digest hashes the raw nonce bytes, not their Base64 text, then the Created string exactly
  // as sent, then the password.
  all.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
  // OPENSSL_cleanse overwrites the concatenation, which holds the password, before the string
  // releases its buffer.
  OPENSSL_cleanse(all.data(), all.size());
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string isoUtc(tSysTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  // The twenty characters plus the terminator fit in the 32-byte buffer; only whole seconds are
  // formatted.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string usernameTokenHeader(std::string_view user, std::string_view password, tSysTime created) {
  unsigned char nonce[16];
  // Without random bytes no header is produced, and soapEnvelope then emits an empty Header.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  const std::string_view raw(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // Created is formatted once, so the digest and the Created element carry the identical string
  // that the device rehashes.
  const std::string when = isoUtc(created);
  return "<wsse:Security s:mustUnderstand=\"1\" "
         "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
         "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<wsse:UsernameToken><wsse:Username>" +
         xmlEscape(user) +
         "</wsse:Username>"
         "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         passwordDigest(raw, when, password) +
         "</wsse:Password>"
         "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
         base64Encode(raw) + "</wsse:Nonce><wsu:Created>" + when +
         "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

std::string soapEnvelope(std::string_view body, std::string_view user, std::string_view password, tSysTime created) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>";
  // With an empty user the Header element is still written, empty, and no credentials are sent.
  if (!user.empty()) out += usernameTokenHeader(user, password, created);
  out += "</s:Header><s:Body>";
  out += body;
  out += "</s:Body></s:Envelope>";
  return out;
}

std::string randomUrnUuid() {
  unsigned char b[16] = {};
  RAND_bytes(b, sizeof b);
  // These lines force the version nibble to 4 and the top variant bits to 10, as the random UUID
  // layout requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* const kHex = "0123456789abcdef";
  std::string out = "urn:uuid:";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // Only the first colon splits, so "s:Body" gives "Body", and a name without a prefix comes back
  // whole.
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childNamed(const pugi::xml_node& n, std::string_view local) {
  // Only direct children are checked, and text or comment nodes are skipped; an empty n yields an
  // empty node, so calls chain without checks.
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

pugi::xml_node descendantNamed(const pugi::xml_node& n, std::string_view local) {
  // find_node walks the descendants depth first and returns the first element whose local name
  // matches.
  return n.find_node(
      [local](const pugi::xml_node& c) { return c.type() == pugi::node_element && localName(c) == local; });
}

pugi::xml_node bodyElement(const pugi::xml_node& doc) {
  // A document without Envelope or Body falls through to an empty node, because childNamed on an
  // empty node finds nothing.
  const pugi::xml_node env = childNamed(doc, "Envelope");
  const pugi::xml_node body = childNamed(env, "Body");
  for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

namespace {

// Strips spaces, tabs and line breaks at both ends, then cuts the text to cap bytes. Any remaining
// control byte becomes a space, so the text stays on one line.
std::string trimmed(std::string_view s, size_t cap) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  std::string out(s.substr(0, cap));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

}  // namespace

std::optional<tSoapFault> parseSoapFault(std::string_view xml) {
  pugi::xml_document doc;
  // Text that does not parse as XML counts as no fault.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return std::nullopt;
  const pugi::xml_node fault = bodyElement(doc);
  // The Fault must be the first element of the Body; a normal response there gives nullopt.
  if (!fault || localName(fault) != "Fault") return std::nullopt;
  tSoapFault f;
  pugi::xml_node code = childNamed(fault, "Code");
  f.code = trimmed(childNamed(code, "Value").text().get(), 100);
  // Subcodes nest; the innermost is the most precise.
  for (pugi::xml_node sub = childNamed(code, "Subcode"); sub; sub = childNamed(sub, "Subcode")) {
    const std::string v = trimmed(childNamed(sub, "Value").text().get(), 100);
    // A deeper Subcode with an empty Value keeps the last non-empty value found above it.
    if (!v.empty()) f.subcode = v;
  }
  f.reason = trimmed(childNamed(childNamed(fault, "Reason"), "Text").text().get(), 200);
  // SOAP 1.1 faults, which some devices still send.
  if (f.code.empty()) f.code = trimmed(childNamed(fault, "faultcode").text().get(), 100);
  // Each SOAP 1.1 fallback fills only the field that the SOAP 1.2 reading left empty.
  if (f.reason.empty()) f.reason = trimmed(childNamed(fault, "faultstring").text().get(), 200);
  return f;
}

std::string faultText(std::string_view call, const tSoapFault& f) {
  std::string out = "ONVIF: " + std::string(call) + " refused: ";
  // Subcode is preferred over code; with neither, the word "fault" is used. Example: "ONVIF:
  // GotoPreset refused: ter:NotAuthorized (Sender not authorized)".
  out += !f.subcode.empty() ? f.subcode : (!f.code.empty() ? f.code : std::string("fault"));
  if (!f.reason.empty()) out += " (" + f.reason + ")";
  return out;
}

}  // namespace dozivo::sources
