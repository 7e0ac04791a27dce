// ONVIF SOAP pieces shared by discovery and the client: the WS-Security
// UsernameToken (PasswordDigest), SOAP 1.2 envelopes, fault reading and small
// XML helpers. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/XmlEscape.h"
#include "sources/Base64.h"

namespace pugi {
class xml_node;
}

namespace dozivo::sources {

using tSysTime = std::chrono::system_clock::time_point;

// Base64(SHA-1(nonce + created + password)); nonce is the raw bytes.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);

// "yyyy-mm-ddThh:mm:ssZ" (UTC, whole seconds).
std::string isoUtc(tSysTime t);

// The Security header with a fresh 16-byte nonce and the given Created.
std::string usernameTokenHeader(std::string_view user, std::string_view password, tSysTime created);

// A SOAP 1.2 envelope around body (an element with its own xmlns); with a
// user, the Security header comes first.
std::string soapEnvelope(std::string_view body, std::string_view user, std::string_view password, tSysTime created);

// "urn:uuid:" + a random (version 4) UUID.
std::string randomUrnUuid();

// Text with the five XML specials escaped.
using dozivo::xmlEscape;

struct tSoapFault {
  std::string code;     // e.g. "env:Sender"
  std::string subcode;  // innermost Subcode value, e.g. "ter:NotAuthorized" ("" when none)
  std::string reason;   // first Reason text, cut to 200 bytes
};
// The fault of a SOAP envelope; nullopt when the text is no envelope with a Fault.
std::optional<tSoapFault> parseSoapFault(std::string_view xml);
// "ONVIF: <call> refused: <subcode or code> (<reason>)".
std::string faultText(std::string_view call, const tSoapFault& f);

// Element name without its namespace prefix.
std::string_view localName(const pugi::xml_node& n);
// First child element (or descendant, depth first) with that local name; empty node when none.
pugi::xml_node childNamed(const pugi::xml_node& n, std::string_view local);
pugi::xml_node descendantNamed(const pugi::xml_node& n, std::string_view local);
// The first element of the Body of a parsed envelope.
pugi::xml_node bodyElement(const pugi::xml_node& doc);

}  // namespace dozivo::sources
