// The national-standard cascade's SIP stack: libosip2 parses the messages
// and runs the RFC 3261 non-INVITE transactions (timers E/F/K/J,
// retransmission over UDP, none over TCP); the transport is ours, on one
// UDP socket and TCP connections framed by Content-Length.
//
// INVITEs are served here (RFC 3261 17.2.1, 13.3.1.4, 12.1.1): 100 Trying
// at once, the request handler answers once with answerInvite(); a final
// answer is sent again over UDP (T1 doubling up to T2) until its ACK, for
// 64*T1 at most; a retransmitted INVITE gets the last response again; a
// CANCEL before the final answer is answered 200 and the INVITE 487. A 2xx
// makes a dialog, which ends with bye() (ours) or endDialog() (the peer's
// BYE answered). Dialog ends the handler did not ask for (CANCEL, no ACK)
// reach the dialog-end handler. At most kMaxInvites at once; beyond, 503.
//
// INVITEs are sent here too (RFC 3261 17.1.1, 13.2.2.4): our own client
// transaction sends the INVITE again over UDP (timer A) until an answer,
// for 64*T1 at most (timer B); a 2xx is acknowledged by the stack (an ACK
// built from the 2xx, sent again for each retransmitted 2xx for 64*T1) and
// makes a dialog under the INVITE's id; a refusal gets its ACK in the
// transaction. The peer's BYE in such a dialog is answered 200 by the stack
// and told to the dialog's own end handler; bye() and info() send in it. A
// CANCEL (RFC 3261 9.1) goes once a provisional answer came; a 2xx that
// crosses it is acknowledged and ended with a BYE.
//
// Threads: the stack owns one thread running its own io_context; every
// osip call, socket and timer lives there. request() and respond() are
// called on that thread (post() gets there from any other); the handlers
// given to them run there too. Both the server's cascade and the platform
// simulator use it, each with its own role above.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct osip;
struct osip_transaction;
struct osip_message;

namespace dozivo::gb {

struct tGbPeer {
  std::string ip;
  uint16_t port = 0;
  bool tcp = false;
  std::string text() const { return ip + ":" + std::to_string(port) + (tcp ? "/TCP" : ""); }
  bool operator==(const tGbPeer&) const = default;
};

// What a request or a response carries, read from the osip message once.
struct tGbMessage {
  bool request = false;
  std::string method;  // requests, and the CSeq method of responses
  int status = 0;      // responses
  std::string reason;  // responses
  std::string fromUser, toUser, callId;
  std::string fromTag, toTag;  // dialog tags (INVITE, SUBSCRIBE and what follows in their dialogs)
  std::string event;           // Event header as sent (SUBSCRIBE, NOTIFY)
  std::string contentType;     // "type/subtype" as sent
  std::string body;
  std::string challenge;  // WWW-/Proxy-Authenticate value, with proxy set below
  bool proxyChallenge = false;
  std::string authorization;        // Authorization value (requests)
  std::optional<uint32_t> expires;  // Expires header, else the Contact's expires parameter
  std::string viaTransport;         // UDP / TCP
  std::string requestUser;          // the Request-URI's user (requests)
  // An INVITE: its id; a request inside a dialog of ours (same Call-ID and
  // tags): the dialog's id (the INVITE's); else 0.
  uint64_t dialog = 0;
};

inline constexpr size_t kMaxInvites = 1024;

// The address of ours the route to ip leaves from (no datagram is sent);
// "" when ip is no IPv4 address or there is no route.
std::string gbRouteAddressTo(const std::string& ip, boost::asio::io_context& io);

class tGbStack {
 public:
  struct tOptions {
    std::string bindIp = "0.0.0.0";
    uint16_t port = 5070;  // UDP and, when tcpListen, TCP
    bool tcpListen = false;
  };
  // A request that arrived: answer through respond() (once) with the id.
  using tRequestFn = std::function<void(uint64_t id, const tGbPeer& from, const tGbMessage& m)>;
  // The final response of a request sent; status 0: no answer (timer F,
  // transport error) with the reason.
  using tResponseFn = std::function<void(int status, const tGbMessage* m, const std::string& why)>;
  // Counted events for the log (bad datagrams, refused framing), never one
  // line per byte.
  using tLogFn = std::function<void(const std::string& line)>;
  // A dialog (or an INVITE not yet answered finally) ended without the
  // handler asking: CANCEL, no ACK for the 2xx. Stack thread.
  using tDialogEndFn = std::function<void(uint64_t id, const std::string& why)>;

  // A provisional answer (1xx) to an INVITE of ours.
  using tProvisionalFn = std::function<void(int status)>;

  tGbStack(tRequestFn onRequest, tLogFn log);
  ~tGbStack();
  tGbStack(const tGbStack&) = delete;
  tGbStack& operator=(const tGbStack&) = delete;

  // Binds and starts the thread; false with the reason.
  bool start(const tOptions& o, std::string& why);
  // Ends the thread; pending transactions end without their handlers.
  void stop();
  uint16_t port() const { return fport; }

  void post(std::function<void()> f);
  boost::asio::io_context& io() { return fio; }

  // Stack thread: sends a request (its full text, as sipRequestText wrote
  // it) in a new client transaction towards `to`.
  bool request(const tGbPeer& to, const std::string& text, tResponseFn done, std::string& why);
  // Stack thread: the final response to request `id`, with a To tag of ours
  // (the request's own when it had one), which is returned.
  std::string respond(uint64_t id, int status, std::string_view reason, std::string_view extraHeaders = {});
  // Before start: who hears of dialog ends it did not ask for.
  void onDialogEnd(tDialogEndFn f) { fonDialogEnd = std::move(f); }
  // Before start: who hears of the ACK confirming a 2xx of ours (once per
  // dialog; the retransmitted ACKs are not told). Stack thread.
  using tAckFn = std::function<void(uint64_t id)>;
  void onAck(tAckFn f) { fonAck = std::move(f); }
  // Stack thread: the final answer to INVITE `id` (an sdp body with
  // status 2xx makes the dialog; contact: our Contact URI, 2xx only).
  void answerInvite(uint64_t id, int status, std::string_view reason, const std::string& contact = {},
                    const std::string& sdp = {});
  // Stack thread: a refusal of INVITE `id` sent once, and the INVITE
  // forgotten at once (no wait for its ACK, no repeats): for senders that
  // are no peer of ours, so that they hold none of the INVITE table.
  void refuseInviteStateless(uint64_t id, int status, std::string_view reason);
  // Stack thread: INVITE `id` still waits for its final answer (not
  // cancelled, not answered).
  bool inviteWaiting(uint64_t id) const;
  // Stack thread: a BYE in dialog `id` in a new client transaction (Via
  // names viaHost); the dialog is forgotten. False when there is none.
  bool bye(uint64_t id, const std::string& viaHost, tResponseFn done, std::string& why);
  // Stack thread: dialog `id` forgotten (the peer's BYE answered).
  void endDialog(uint64_t id);

  // Stack thread: sends INVITE `text` (as sipRequestText wrote it, with its
  // Contact and body) to `to` in a new INVITE client transaction. Returns
  // its id, which the dialog keeps; 0 with the reason when it cannot be
  // sent. onFinal hears the final answer once (status 0: none, with the
  // reason); onEnd hears the peer's BYE for the dialog a 2xx made (none:
  // the dialog-end handler hears it).
  uint64_t invite(const tGbPeer& to, const std::string& text, tProvisionalFn onProvisional, tResponseFn onFinal,
                  tDialogEndFn onEnd, std::string& why);
  // Stack thread: our INVITE `id` is not wanted any more; no handler of it
  // runs after this. Before its final answer: CANCEL (once a provisional
  // answer came); a 2xx that still comes is acknowledged and ended with a
  // BYE. A dialog it made already is left to bye().
  void cancelInvite(uint64_t id);
  // Stack thread: an INFO in dialog `id` (Via names viaHost).
  bool info(uint64_t id, const std::string& viaHost, const std::string& contentType, const std::string& body,
            tResponseFn done, std::string& why);
  // Stack thread: INVITE client transactions still held (answer awaited or
  // acknowledgements repeated).
  size_t outgoingInviteCount() const { return fouts.size(); }
  size_t inviteCount() const { return finvites.size(); }

  // osip's callbacks reach these (stack thread).
  struct tTxn;
  int sendOf(osip_transaction* tr, osip_message* m);
  void answered(osip_transaction* tr, osip_message* m);
  void failed(osip_transaction* tr, const std::string& why);
  void arrived(osip_transaction* tr, osip_message* m);
  void killed(osip_transaction* tr);

 private:
  struct tConn;
  struct tInvite;
  struct tOutInvite;
  void receiveUdp();
  void inviteAnswered(osip_message* m);
  void sendAck(tOutInvite& o, const tGbMessage& r, osip_message* m);
  void sendCancel(tOutInvite& o);
  void checkOutInvites();
  void dropOutInvite(uint64_t id);
  std::string dialogRequest(tInvite& inv, const std::string& method, const std::string& viaHost,
                            const std::string& contentType, const std::string& body);
  void inviteArrived(const tGbPeer& from, osip_message* m);
  void ackArrived(const tGbPeer& from, osip_message* m);
  void cancelArrived(const tGbPeer& from, osip_message* m);
  tInvite* inviteOf(const tGbPeer& from, const std::string& callId);
  void sendInviteResponse(tInvite& inv, int status, std::string_view reason, const std::string& contact,
                          const std::string& sdp);
  void checkInvites();
  void dropInvite(uint64_t id);
  void statelessAnswer(const tGbPeer& to, osip_message* m, int status, const char* reason);
  void received(const tGbPeer& from, std::string_view bytes);
  void pump();
  void pumpSoon();
  void tick();
  void acceptTcp();
  std::shared_ptr<tConn> connOf(const tGbPeer& p, bool create);
  void sendBytes(const tGbPeer& to, std::string bytes);
  void readConn(const std::shared_ptr<tConn>& c);
  void dropConn(const std::shared_ptr<tConn>& c, const std::string& why);

  tRequestFn fonRequest;
  tLogFn flog;
  boost::asio::io_context fio;
  boost::asio::ip::udp::socket fudp{fio};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> facceptor;
  boost::asio::steady_timer ftimer{fio};
  std::thread fthread;
  osip* fosip = nullptr;
  uint16_t fport = 0;
  std::array<char, 65536> frecv{};
  boost::asio::ip::udp::endpoint ffrom;
  std::map<osip_transaction*, std::unique_ptr<tTxn>> ftxns;
  std::map<uint64_t, osip_transaction*> fserver;  // request id -> its server transaction
  std::vector<osip_transaction*> fdead;           // removed, freed after the pump
  uint64_t fnextId = 1;
  std::map<std::string, std::shared_ptr<tConn>> fconns;  // by peer text
  uint64_t fbadDatagrams = 0;
  uint64_t frefusedInvites = 0;
  tDialogEndFn fonDialogEnd;
  tAckFn fonAck;
  std::map<uint64_t, std::unique_ptr<tInvite>> finvites;  // by id
  std::map<std::string, uint64_t> finviteByCall;          // "peer ip Call-ID" -> id
  std::map<uint64_t, std::unique_ptr<tOutInvite>> fouts;  // our INVITEs, by id
  std::map<std::string, uint64_t> foutByCall;             // Call-ID -> id
};

}  // namespace dozivo::gb
