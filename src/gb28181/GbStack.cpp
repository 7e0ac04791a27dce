/*
 * Runs a SIP endpoint on one io_context thread. A UDP socket and an optional TCP listener feed
 * bytes into received(), which sends INVITE, ACK and CANCEL to hand-built INVITE server
 * transactions (tInvite), answers to our INVITEs to hand-built client transactions (tOutInvite),
 * and all other requests and responses to osip's non-INVITE transactions. osip reaches the stack
 * through free callbacks that find the tTxn stored as each transaction's instance. tick() drives
 * osip's timers and the INVITE retransmission and give-up timers every 100 ms. stop() closes
 * everything on the loop thread, joins it, then frees the transactions left and releases osip.
 */
#include "gb28181/GbStack.h"

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "gb28181/GbSipText.h"

namespace dozivo::gb {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// One transaction of ours: where its messages go and who hears its end.
struct tGbStack::tTxn {
  // The owner, reached from osip callbacks; killed() detaches the tTxn, so later callbacks for
  // that transaction find no stack and do nothing.
  tGbStack* stack = nullptr;
  // Where sendOf sends every message of this transaction.
  tGbPeer peer;
  // Moved out before it is called, so it runs at most once.
  tResponseFn done;  // client transactions
  // killed() erases the fserver entry only when this is nonzero.
  uint64_t id = 0;   // server transactions: the request's id
  // Set once done has run or the transaction failed, so answered(), failed() and killed() report
  // at most one outcome between them.
  bool ended = false;
};

// A TCP connection to or from a peer: one read outstanding, a bounded
// queue of whole messages, one write outstanding.
struct tGbStack::tConn {
  // The socket belongs to the stack's io_context, so all its handlers run on the stack's thread.
  explicit tConn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  tGbPeer peer;
  // False until the accept or async_connect completes; until then sendBytes only queues.
  bool connected = false;
  // At most one async_write is outstanding, and queue.front() is its buffer, so the front is
  // popped only in the write handler.
  bool writing = false;
  std::deque<std::string> queue;
  // The sum of the queued sizes, kept at or under kMaxTcpQueue.
  size_t queued = 0;
  // Holds a partial message across reads.
  tGbSipFramer framer;
  // One read's bytes, handed to the framer on each completion.
  std::array<char, 8192> buf{};
};

// One INVITE server transaction and, once answered 2xx, its dialog.
struct tGbStack::tInvite {
  // Proceeding until a final answer; Completed after a non-2xx and Accepted after a 2xx, both
  // awaiting the ACK; Confirmed once a 2xx is acknowledged. Dialogs made by our own INVITE start
  // at Confirmed.
  enum class tState { Proceeding, Completed, Accepted, Confirmed };
  uint64_t id = 0;
  tGbPeer peer;
  // The peer's IP, a space and the Call-ID.
  std::string key;  // in finviteByCall
  tState state = tState::Proceeding;
  // The request's header lines a response repeats.
  std::string vias, from, to, callId, cseq;
  // The top Via branch; a CANCEL must carry the same one to match.
  std::string branch;
  // Equal CSeq numbers mark a retransmitted INVITE.
  uint32_t cseqNum = 0;
  // Dialog: our tag and URI (the INVITE's To), the peer's (its From), and
  // where requests in the dialog are addressed (its Contact).
  std::string localTag, localUri, remoteTag, remoteUri, remoteTarget;
  // Raised before each request sent in the dialog; for a dialog of our INVITE it starts at that
  // INVITE's CSeq, so the first BYE or INFO uses the next number.
  uint32_t localCseq = 0;
  // The whole text of the last response sent, sent again by checkInvites and on a repeated INVITE.
  std::string lastResponse;
  // Marks an established dialog: bye(), info() and endDialog() require it, and arrived() matches
  // in-dialog requests only then.
  bool final2xx = false;
  // Set when the final answer is sent; checkInvites resends at nextSend and drops at giveUp.
  std::chrono::steady_clock::time_point nextSend, giveUp;
  // Doubled on each resend up to kT2: 500, 1000, 2000, 4000, 4000 ms.
  std::chrono::milliseconds interval{500};
  // A dialog our own INVITE made: the peer's BYE is answered here and told
  // to onEnd.
  bool client = false;
  tDialogEndFn onEnd;
};

// One INVITE client transaction of ours.
struct tGbStack::tOutInvite {
  // Calling until the first provisional answer, then Proceeding; Completed after a non-2xx,
  // Accepted after a 2xx, both kept only to acknowledge retransmitted finals.
  enum class tState { Calling, Proceeding, Completed, Accepted };
  uint64_t id = 0;
  tGbPeer peer;
  tState state = tState::Calling;
  // Sent again unchanged by timer A.
  std::string text;  // the INVITE as sent
  // What the ACK, CANCEL and dialog repeat.
  std::string requestUri, viaHost, branch, callId, localUri, localTag, remoteUri;
  // The INVITE's CSeq number, reused by its ACK and CANCEL.
  uint32_t cseqNum = 1;
  std::string ack;       // the last ACK sent, again for a retransmitted final answer
  std::string ackedTag;  // the To tag of the 2xx acknowledged
  // cancelled is set by cancelInvite; cancelSent keeps the CANCEL to one sending.
  bool cancelled = false, cancelSent = false;
  // giveUp is timer B at first, timer C once proceeding, then timer D or 64*T1 after a final
  // answer.
  std::chrono::steady_clock::time_point nextSend, giveUp;
  // Doubled on each timer A resend: 500, 1000, 2000 ms and so on until giveUp.
  std::chrono::milliseconds interval{500};
  tProvisionalFn onProvisional;
  tResponseFn onFinal;
  tDialogEndFn onEnd;
};

namespace {

// Per-connection TCP send queue limit (1 MiB); sendBytes drops any message that would pass it.
constexpr size_t kMaxTcpQueue = 1 << 20;
// RFC 3261 T1 and T2: the round-trip estimate and the cap on the retransmission interval.
constexpr auto kT1 = std::chrono::milliseconds(500);
constexpr auto kT2 = std::chrono::milliseconds(4000);

// The tTxn set as the transaction's instance, or null once killed() has detached it.
tGbStack::tTxn* txnOf(osip_transaction_t* tr) {
  return static_cast<tGbStack::tTxn*>(osip_transaction_get_your_instance(tr));
}

tGbStack* stackOf(osip_transaction_t* tr) {
  auto* t = txnOf(tr);
  return t ? t->stack : nullptr;
}

// Host, port and socket from osip are ignored: the tTxn's peer decides where the message goes.
int cbSend(osip_transaction_t* tr, osip_message_t* m, char* /*host*/, int /*port*/, int /*socket*/) {
  auto* s = stackOf(tr);
  return s ? s->sendOf(tr, m) : -1;
}

// Registered for 2xx to 6xx answers of non-INVITE client transactions.
void cbAnswered(int /*type*/, osip_transaction_t* tr, osip_message_t* m) {
  if (auto* s = stackOf(tr)) s->answered(tr, m);
}

// Timer F ran out with no final answer.
void cbTimeout(int /*type*/, osip_transaction_t* tr, osip_message_t* /*m*/) {
  if (auto* s = stackOf(tr)) s->failed(tr, "no answer (timer F)");
}

// Registered for each non-INVITE request a server transaction announces.
void cbArrived(int /*type*/, osip_transaction_t* tr, osip_message_t* m) {
  if (auto* s = stackOf(tr)) s->arrived(tr, m);
}

void cbKill(int /*type*/, osip_transaction_t* tr) {
  if (auto* s = stackOf(tr)) s->killed(tr);
}

void cbTransportError(int /*type*/, osip_transaction_t* tr, int /*error*/) {
  if (auto* s = stackOf(tr)) s->failed(tr, "transport error");
}

// Provisional answers and retransmissions, which osip's transactions absorb; nothing is reported.
void cbIgnore(int /*type*/, osip_transaction_t* /*tr*/, osip_message_t* /*m*/) {}

// Null becomes an empty string, since osip leaves absent parts null.
std::string str(const char* s) {
  return s ? std::string(s) : std::string();
}

// Copies what callers need into a tGbMessage; any part absent from the message stays empty or
// unset.
tGbMessage readMessage(osip_message_t* m) {
  tGbMessage r;
  r.request = MSG_IS_REQUEST(m);
  // A response has no method of its own, so it is taken from its CSeq.
  r.method = r.request ? str(m->sip_method) : (m->cseq ? str(m->cseq->method) : std::string());
  r.status = m->status_code;
  r.reason = str(m->reason_phrase);
  if (m->from && m->from->url) r.fromUser = str(m->from->url->username);
  if (m->to && m->to->url) r.toUser = str(m->to->url->username);
  osip_generic_param_t* tag = nullptr;
  if (m->from && osip_from_get_tag(m->from, &tag) == 0 && tag) r.fromTag = str(tag->gvalue);
  tag = nullptr;
  if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag) r.toTag = str(tag->gvalue);
  osip_header_t* ev = nullptr;
  if (osip_message_header_get_byname(m, "event", 0, &ev) >= 0 && ev && ev->hvalue)
    r.event = str(ev->hvalue).substr(0, 128);
  if (m->call_id) {
    r.callId = str(m->call_id->number);
    if (m->call_id->host) r.callId += "@" + str(m->call_id->host);
  }
  if (m->content_type) r.contentType = str(m->content_type->type) + "/" + str(m->content_type->subtype);
  osip_body_t* body = nullptr;
  if (osip_message_get_body(m, 0, &body) >= 0 && body && body->body)
    r.body.assign(body->body, std::min(body->length, kMaxSipMessage));
  char* text = nullptr;
  osip_www_authenticate_t* wa = nullptr;
  // WWW-Authenticate first; Proxy-Authenticate only when there is none, flagged so the answer goes
  // in Proxy-Authorization.
  if (osip_message_get_www_authenticate(m, 0, &wa) >= 0 && wa && osip_www_authenticate_to_str(wa, &text) == 0) {
    r.challenge = str(text);
    osip_free(text);
  } else if (osip_proxy_authenticate_t* pa = nullptr; osip_message_get_proxy_authenticate(m, 0, &pa) >= 0 && pa &&
                                                      osip_proxy_authenticate_to_str(pa, &text) == 0) {
    r.challenge = str(text);
    r.proxyChallenge = true;
    osip_free(text);
  }
  osip_authorization_t* au = nullptr;
  if (osip_message_get_authorization(m, 0, &au) >= 0 && au && osip_authorization_to_str(au, &text) == 0) {
    r.authorization = str(text);
    osip_free(text);
  }
  osip_header_t* ex = nullptr;
  // The Expires header wins, else the first Contact's expires parameter. "3600" gives 3600; "abc"
  // leaves end at the start, so expires stays unset; values over 32 bits are dropped.
  if (osip_message_get_expires(m, 0, &ex) >= 0 && ex && ex->hvalue) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(ex->hvalue, &end, 10);
    if (end != ex->hvalue && v <= 0xFFFFFFFFul) r.expires = uint32_t(v);
  }
  if (!r.expires) {
    osip_contact_t* ct = nullptr;
    osip_generic_param_t* p = nullptr;
    if (osip_message_get_contact(m, 0, &ct) >= 0 && ct &&
        osip_contact_param_get_byname(ct, (char*)"expires", &p) >= 0 && p && p->gvalue) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(p->gvalue, &end, 10);
      if (end != p->gvalue && v <= 0xFFFFFFFFul) r.expires = uint32_t(v);
    }
  }
  osip_via_t* via = nullptr;
  // The transport of the top Via, e.g. "UDP" or "TCP".
  if (osip_message_get_via(m, 0, &via) >= 0 && via) r.viaTransport = str(via->protocol);
  if (r.request && m->req_uri) r.requestUser = str(m->req_uri->username);
  return r;
}

}  // namespace

// Only stores the callbacks; sockets and osip are set up by start().
tGbStack::tGbStack(tRequestFn onRequest, tLogFn log) : fonRequest(std::move(onRequest)), flog(std::move(log)) {}

// Stops the thread and frees osip before the members go.
tGbStack::~tGbStack() {
  stop();
}

// Binds the IPv4 UDP socket and, when asked, a TCP listener on the same port, starts osip with our
// callbacks, then runs the loop on a thread of its own; false with the reason otherwise.
bool tGbStack::start(const tOptions& o, std::string& why) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(o.bindIp, ec);
  if (ec) {
    why = "bind address " + o.bindIp + " is not IPv4";
    return false;
  }
  // With port 0 the system picks the UDP port, and TCP takes the same
  // number when it is free; a few picks are tried before giving up.
  for (int attempt = 0;; ++attempt) {
    fudp.open(udp::v4(), ec);
    if (!ec) fudp.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) fudp.bind(udp::endpoint(addr, o.port), ec);
    if (!ec) fudp.non_blocking(true, ec);  // a full send buffer drops, never blocks the stack
    if (ec) {
      why = "UDP " + o.bindIp + ":" + std::to_string(o.port) + ": " + ec.message();
      fudp.close(ec);
      return false;
    }
    // The port actually bound, which TCP must share.
    fport = fudp.local_endpoint(ec).port();
    if (!o.tcpListen) break;
    // A new acceptor each attempt, since a failed one is reset below.
    facceptor = std::make_unique<tcp::acceptor>(fio);
    facceptor->open(tcp::v4(), ec);
    if (!ec) facceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) facceptor->bind(tcp::endpoint(addr, fport), ec);
    if (!ec) facceptor->listen(16, ec);
    if (!ec) break;
    why = "TCP " + o.bindIp + ":" + std::to_string(fport) + ": " + ec.message();
    boost::system::error_code ig;
    facceptor.reset();
    // UDP is closed so the next attempt gets a new port from the system.
    fudp.close(ig);
    if (o.port != 0 || attempt >= 8) return false;
  }
  // The library's own trace writes a line to stdout per refused message;
  // ours counts them instead.
  for (int l = TRACE_LEVEL0; l < END_TRACE_LEVEL; ++l) osip_trace_disable_level(osip_trace_level_t(l));
  if (osip_init(&fosip) != 0) {
    why = "the SIP stack did not start";
    return false;
  }
  // The stack is reachable from osip through this context.
  osip_set_application_context(fosip, this);
  osip_set_cb_send_message(fosip, &cbSend);
  // Final answers of our non-INVITE requests go to answered().
  for (int t : {OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED})
    osip_set_message_callback(fosip, t, &cbAnswered);
  osip_set_message_callback(fosip, OSIP_NICT_STATUS_TIMEOUT, &cbTimeout);
  // Non-INVITE requests only: INVITE, ACK and CANCEL never reach osip, since received() serves
  // them first.
  for (int t : {OSIP_NIST_REGISTER_RECEIVED, OSIP_NIST_BYE_RECEIVED, OSIP_NIST_OPTIONS_RECEIVED,
                OSIP_NIST_INFO_RECEIVED, OSIP_NIST_CANCEL_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED,
                OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED})
    osip_set_message_callback(fosip, t, &cbArrived);
  for (int t : {OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN,
                OSIP_NICT_STATUS_3456XX_RECEIVED_AGAIN, OSIP_NIST_REQUEST_RECEIVED_AGAIN})
    osip_set_message_callback(fosip, t, &cbIgnore);
  // Both kinds of transaction end through killed(), which defers the free to pump().
  osip_set_kill_transaction_callback(fosip, OSIP_NICT_KILL_TRANSACTION, &cbKill);
  osip_set_kill_transaction_callback(fosip, OSIP_NIST_KILL_TRANSACTION, &cbKill);
  osip_set_transport_error_callback(fosip, OSIP_NICT_TRANSPORT_ERROR, &cbTransportError);
  osip_set_transport_error_callback(fosip, OSIP_NIST_TRANSPORT_ERROR, &cbTransportError);
  // The first reads and the first tick are queued before the thread starts; the thread then runs
  // until stop() calls fio.stop().
  receiveUdp();
  if (facceptor) acceptTcp();
  tick();
  fthread = std::thread([this] { fio.run(); });
  return true;
}

// Sockets are closed on the loop thread, where their handlers run; osip is freed only after the
// join, when no handler can touch it. A second call finds no thread and no osip and does nothing.
void tGbStack::stop() {
  if (fthread.joinable()) {
    asio::post(fio, [this] {
      boost::system::error_code ec;
      fudp.close(ec);
      if (facceptor) facceptor->close(ec);
      ftimer.cancel();
      for (auto& [k, c] : fconns) c->sock.close(ec);
      fconns.clear();
      fio.stop();
    });
    fthread.join();
  }
  if (fosip) {
    // Every transaction still listed ends with the stack, unheard.
    for (auto& [tr, t] : ftxns) {
      osip_remove_transaction(fosip, tr);
      osip_transaction_free2(tr);
    }
    ftxns.clear();
    // Transactions killed since the last pump are freed too.
    for (osip_transaction_t* tr : fdead) osip_transaction_free2(tr);
    fdead.clear();
    osip_release(fosip);
    fosip = nullptr;
  }
}

// Runs f on the stack's thread, where all stack state is touched.
void tGbStack::post(std::function<void()> f) {
  asio::post(fio, std::move(f));
}

// Reschedules itself every 100 ms; a cancelled timer from stop() ends the chain.
void tGbStack::tick() {
  pump();
  checkInvites();
  checkOutInvites();
  // Timers E/F/K/J are checked ten times a second (T1 is 500 ms).
  ftimer.expires_after(std::chrono::milliseconds(100));
  ftimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

// Runs osip's due timers, then its queued events, then frees transactions killed during those
// rounds.
void tGbStack::pump() {
  if (!fosip) return;
  osip_timers_nict_execute(fosip);
  osip_timers_nist_execute(fosip);
  // Events queued by handlers inside one round are run by the next.
  for (int i = 0; i < 3; ++i) {
    osip_nict_execute(fosip);
    osip_nist_execute(fosip);
  }
  // Freed only here, after osip is done with them, since killed() runs inside osip's execution.
  for (osip_transaction_t* tr : fdead) osip_transaction_free2(tr);
  fdead.clear();
}

// request() and respond() are called from osip's own callbacks, where the
// transaction has not reached its next state yet (a server transaction is
// still "pre-trying" while its request is announced): their events run
// once the callback has returned.
void tGbStack::pumpSoon() {
  // Posted, so it runs after the calling osip callback has returned.
  asio::post(fio, [this] { pump(); });
}

// One receive outstanding, rearmed after every completion except an abort or a closed socket;
// frecv and ffrom are reused each time.
void tGbStack::receiveUdp() {
  fudp.async_receive_from(asio::buffer(frecv), ffrom, [this](const boost::system::error_code& ec, size_t n) {
    if (ec == asio::error::operation_aborted || !fudp.is_open()) return;
    if (!ec && n > 0) received({ffrom.address().to_string(), ffrom.port(), false}, std::string_view(frecv.data(), n));
    receiveUdp();
  });
}

// Shared entry for each UDP datagram and each message the TCP framer cuts out.
void tGbStack::received(const tGbPeer& from, std::string_view bytes) {
  // Keep-alive blank lines.
  if (bytes.find_first_not_of("\r\n") == std::string_view::npos) return;
  osip_event_t* evt = osip_parse(bytes.data(), bytes.size());
  if (!evt || !evt->sip) {
    if (evt) osip_event_free(evt);
    // Logged for the first and every hundredth unreadable message, so a flood cannot fill the log.
    if (++fbadDatagrams == 1 || fbadDatagrams % 100 == 0)
      flog("GB SIP: " + std::to_string(fbadDatagrams) + " unreadable message(s), the last from " + from.text());
    return;
  }
  osip_message_t* m = evt->sip;
  if (MSG_IS_REQUEST(m)) {
    // Stamps the top Via with the address the request came from.
    osip_message_fix_last_via_header(m, from.ip.c_str(), from.port);
    // INVITE, its ACK and CANCEL are served by our own INVITE server
    // transactions (osip's would end at the 2xx).
    if (MSG_IS_INVITE(m) || MSG_IS_ACK(m) || MSG_IS_CANCEL(m)) {
      if (MSG_IS_INVITE(m))
        inviteArrived(from, m);
      else if (MSG_IS_ACK(m))
        ackArrived(from, m);
      else
        cancelArrived(from, m);
      osip_event_free(evt);
      return;
    }
    // A retransmission or a request that matches an existing transaction.
    if (osip_find_transaction_and_add_event(fosip, evt) == 0) {
      pump();
      return;
    }
    osip_transaction_t* tr = nullptr;
    if (osip_transaction_init(&tr, NIST, fosip, m) != 0) {
      osip_event_free(evt);
      return;
    }
    auto t = std::make_unique<tTxn>();
    t->stack = this;
    t->peer = from;
    // This id goes to fonRequest and back through respond(), which finds the transaction through
    // fserver.
    t->id = fnextId++;
    osip_transaction_set_your_instance(tr, t.get());
    fserver[t->id] = tr;
    ftxns[tr] = std::move(t);
    // The new request event runs in pump() below, which calls cbArrived.
    osip_transaction_add_event(tr, evt);
  } else if (m->cseq && m->cseq->method && std::strcmp(m->cseq->method, "INVITE") == 0) {
    // Answers to our INVITEs: our own client transactions.
    inviteAnswered(m);
    osip_event_free(evt);
    return;
  } else if (osip_find_transaction_and_add_event(fosip, evt) != 0) {
    osip_event_free(evt);  // a response to nothing of ours (a late retransmission)
    return;
  }
  pump();
}

// Parses the text and starts an osip non-INVITE client transaction for it; true once queued, with
// the outcome told later to done: an answer, timer F, a transport error or the transaction's end.
bool tGbStack::request(const tGbPeer& to, const std::string& text, tResponseFn done, std::string& why) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  if (osip_message_parse(m, text.data(), text.size()) != 0) {
    osip_message_free(m);
    why = "request not readable";
    return false;
  }
  osip_transaction_t* tr = nullptr;
  if (osip_transaction_init(&tr, NICT, fosip, m) != 0) {
    osip_message_free(m);
    why = "transaction not made";
    return false;
  }
  auto t = std::make_unique<tTxn>();
  t->stack = this;
  t->peer = to;
  t->done = std::move(done);
  osip_transaction_set_your_instance(tr, t.get());
  ftxns[tr] = std::move(t);
  osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
  pumpSoon();
  return true;
}

// Answers a server transaction once: its fserver entry is erased first, so a second call for the
// same id sends nothing and returns empty. Returns the To tag the response carries, the request's
// own or a new 10-digit token.
std::string tGbStack::respond(uint64_t id, int status, std::string_view reason, std::string_view extraHeaders) {
  const auto it = fserver.find(id);
  if (it == fserver.end()) return {};
  osip_transaction_t* tr = it->second;
  fserver.erase(it);
  osip_message_t* req = tr->orig_request;
  if (!req) return {};
  osip_message_t* resp = nullptr;
  osip_message_init(&resp);
  osip_message_set_version(resp, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(resp, status);
  osip_message_set_reason_phrase(resp, osip_strdup(std::string(reason).c_str()));
  osip_list_clone(&req->vias, &resp->vias, reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone));
  osip_from_clone(req->from, &resp->from);
  osip_to_clone(req->to, &resp->to);
  osip_generic_param_t* tag = nullptr;
  std::string toTag;
  // osip_to_get_tag fails when the To has no tag; a new one is made then.
  if (resp->to && osip_to_get_tag(resp->to, &tag) != 0) {
    toTag = sipToken(10);
    osip_to_set_tag(resp->to, osip_strdup(toTag.c_str()));
  } else if (tag) {
    toTag = str(tag->gvalue);
  }
  osip_call_id_clone(req->call_id, &resp->call_id);
  osip_cseq_clone(req->cseq, &resp->cseq);
  // Extra header lines "Name: value\r\n…" (Expires, WWW-Authenticate, Date).
  std::string_view rest = extraHeaders;
  // Each line is split at its first colon, e.g. "Expires: 3600\r\nDate: x" gives ("Expires",
  // "3600") and ("Date", "x"); lines without a colon are skipped and only leading spaces are
  // trimmed.
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon)), value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    osip_message_set_header(resp, name.c_str(), value.c_str());
  }
  osip_message_set_header(resp, "User-Agent", "Dozivo");
  // Responses made here never carry a body.
  osip_message_set_content_length(resp, "0");
  osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(resp));
  pumpSoon();
  return toTag;
}

// Serialises the message osip asks to send; a message over kMaxSipMessage is not sent and -1 is
// returned.
int tGbStack::sendOf(osip_transaction_t* tr, osip_message_t* m) {
  tTxn* t = txnOf(tr);
  if (!t) return -1;
  char* text = nullptr;
  size_t len = 0;
  if (osip_message_to_str(m, &text, &len) != 0 || !text) return -1;
  std::string bytes(text, len);
  osip_free(text);
  if (bytes.size() > kMaxSipMessage) return -1;
  sendBytes(t->peer, std::move(bytes));
  return 0;
}

// Reports the first final answer; transactions started without done, like our CANCELs, report
// nothing.
void tGbStack::answered(osip_transaction_t* tr, osip_message_t* m) {
  tTxn* t = txnOf(tr);
  if (!t || t->ended || !t->done) return;
  t->ended = true;
  const tGbMessage r = readMessage(m);
  auto done = std::move(t->done);
  done(r.status, &r, {});
}

// Timer F or a transport error: status 0 and no message tell the caller it failed.
void tGbStack::failed(osip_transaction_t* tr, const std::string& why) {
  tTxn* t = txnOf(tr);
  if (!t || t->ended) return;
  t->ended = true;
  if (t->done) {
    auto done = std::move(t->done);
    done(0, nullptr, why);
  }
}

// Tells fonRequest of each request of a server transaction, marking those inside a known dialog; a
// BYE ending a dialog our own INVITE made is answered and ended here instead.
void tGbStack::arrived(osip_transaction_t* tr, osip_message_t* m) {
  tTxn* t = txnOf(tr);
  if (!t) return;
  tGbMessage r = readMessage(m);
  if (tInvite* inv = inviteOf(t->peer, r.callId);
      inv && inv->final2xx && r.toTag == inv->localTag && r.fromTag == inv->remoteTag) {
    r.dialog = inv->id;
    if (inv->client && r.method == "BYE") {
      // The device ended a session we asked for.
      const uint64_t id = inv->id;
      // Moved out first, because dropInvite destroys inv.
      auto onEnd = std::move(inv->onEnd);
      respond(t->id, 200, "OK");
      dropInvite(id);
      // Its own handler, else the stack's.
      if (onEnd)
        onEnd(id, "ended by the peer (BYE)");
      else if (fonDialogEnd)
        fonDialogEnd(id, "ended by the peer (BYE)");
      return;
    }
  }
  // All other requests, a BYE in a dialog of the peer's INVITE among them, go to the handler with
  // the id respond() needs.
  if (fonRequest) fonRequest(t->id, t->peer, r);
}

// osip's end of a transaction: an unreported client transaction is told it ended without an
// answer, the tTxn is detached and erased, and the transaction is freed later by pump().
void tGbStack::killed(osip_transaction_t* tr) {
  const auto it = ftxns.find(tr);
  if (it != ftxns.end()) {
    tTxn* t = it->second.get();
    if (!t->ended && t->done) {
      t->ended = true;
      auto done = std::move(t->done);
      done(0, nullptr, "transaction ended without an answer");
    }
    if (t->id) fserver.erase(t->id);
    osip_transaction_set_your_instance(tr, nullptr);
    ftxns.erase(it);
  }
  osip_remove_transaction(fosip, tr);
  fdead.push_back(tr);
}

// --- INVITE server transactions and dialogs ---------------------------------

namespace {

// Serialises a header through osip's matching to_str function; empty on null or failure.
template <class T>
std::string textOf(int (*f)(const T*, char**), const T* h) {
  char* t = nullptr;
  if (!h || f(h, &t) != 0 || !t) return {};
  std::string v(t);
  osip_free(t);
  return v;
}

std::string uriText(const osip_uri_t* u) {
  char* t = nullptr;
  if (!u || osip_uri_to_str(u, &t) != 0 || !t) return {};
  std::string v(t);
  osip_free(t);
  return v;
}

// The branch parameter of the top Via, or empty.
std::string topBranch(osip_message_t* m) {
  osip_via_t* via = nullptr;
  osip_generic_param_t* br = nullptr;
  if (osip_message_get_via(m, 0, &via) >= 0 && via && osip_via_param_get_byname(via, (char*)"branch", &br) >= 0 && br)
    return str(br->gvalue);
  return {};
}

// Header texts go back in our responses: nothing that could end a line.
bool lineSafe(const std::string& v) {
  return !v.empty() && v.size() <= 1024 && v.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// Keyed by the peer's IP and the Call-ID, without the port, so the same Call-ID from two hosts are
// two INVITEs.
tGbStack::tInvite* tGbStack::inviteOf(const tGbPeer& from, const std::string& callId) {
  const auto it = finviteByCall.find(from.ip + " " + callId);
  if (it == finviteByCall.end()) return nullptr;
  const auto jt = finvites.find(it->second);
  return jt == finvites.end() ? nullptr : jt->second.get();
}

// A response made from the request's own headers, sent once and kept
// nowhere (refusals before any state, answers to CANCEL).
void tGbStack::statelessAnswer(const tGbPeer& to, osip_message_t* m, int status, const char* reason) {
  osip_message_t* resp = nullptr;
  osip_message_init(&resp);
  osip_message_set_version(resp, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(resp, status);
  osip_message_set_reason_phrase(resp, osip_strdup(reason));
  osip_list_clone(&m->vias, &resp->vias, reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone));
  osip_from_clone(m->from, &resp->from);
  osip_to_clone(m->to, &resp->to);
  osip_generic_param_t* tag = nullptr;
  if (resp->to && osip_to_get_tag(resp->to, &tag) != 0) osip_to_set_tag(resp->to, osip_strdup(sipToken(10).c_str()));
  osip_call_id_clone(m->call_id, &resp->call_id);
  osip_cseq_clone(m->cseq, &resp->cseq);
  osip_message_set_header(resp, "User-Agent", "Dozivo");
  osip_message_set_content_length(resp, "0");
  char* text = nullptr;
  size_t len = 0;
  if (osip_message_to_str(resp, &text, &len) == 0) {
    sendBytes(to, std::string(text, len));
    osip_free(text);
  }
  osip_message_free(resp);
}

// Each new INVITE gets a tInvite, a 100 Trying and a call to fonRequest; repeats are answered from
// the stored response and requests that cannot start a session are refused without state.
void tGbStack::inviteArrived(const tGbPeer& from, osip_message_t* m) {
  // Requests lacking these headers are dropped without an answer.
  if (!m->call_id || !m->cseq || !m->cseq->number || !m->from || !m->to || !m->from->url || !m->to->url) return;
  tGbMessage r = readMessage(m);
  // A CSeq that is not a number reads as 0.
  const uint32_t cseqNum = uint32_t(std::strtoul(m->cseq->number, nullptr, 10));
  if (tInvite* inv = inviteOf(from, r.callId)) {
    // A retransmission has the same CSeq and either no To tag yet or ours.
    if (inv->cseqNum == cseqNum && (r.toTag.empty() || r.toTag == inv->localTag)) {
      // A retransmission: the last response again (none once confirmed).
      if (inv->state != tInvite::tState::Confirmed && !inv->lastResponse.empty())
        sendBytes(inv->peer, inv->lastResponse);
      return;
    }
    // A new offer inside the dialog: a session here keeps its first one.
    statelessAnswer(from, m, 488, "Not Acceptable Here");
    return;
  }
  // A To tag with no dialog known here.
  if (!r.toTag.empty()) {
    statelessAnswer(from, m, 481, "Call/Transaction Does Not Exist");
    return;
  }
  // kMaxInvites caps finvites, which holds both INVITEs received and dialogs of our own INVITEs.
  if (finvites.size() >= kMaxInvites) {
    statelessAnswer(from, m, 503, "Service Unavailable");
    if (++frefusedInvites == 1 || frefusedInvites % 100 == 0)
      flog("GB SIP: INVITE from " + from.text() + " refused with 503: " + std::to_string(kMaxInvites) +
           " INVITEs at once (" + std::to_string(frefusedInvites) + " so far)");
    return;
  }
  auto inv = std::make_unique<tInvite>();
  inv->id = fnextId++;
  inv->peer = from;
  inv->cseqNum = cseqNum;
  inv->branch = topBranch(m);
  // Every Via is kept as a whole header line, for responses to repeat in order.
  for (int i = 0; i < osip_list_size(&m->vias); ++i) {
    const std::string v =
        textOf<osip_via_t>(&osip_via_to_str, static_cast<const osip_via_t*>(osip_list_get(&m->vias, i)));
    if (!lineSafe(v)) return statelessAnswer(from, m, 400, "Bad Request");
    inv->vias += "Via: " + v + "\r\n";
  }
  inv->from = textOf<osip_from_t>(&osip_from_to_str, m->from);
  inv->to = textOf<osip_to_t>(&osip_to_to_str, m->to);
  inv->cseq = textOf<osip_cseq_t>(&osip_cseq_to_str, m->cseq);
  inv->callId = r.callId;
  inv->remoteTag = r.fromTag;
  inv->remoteUri = uriText(m->from->url);
  inv->localUri = uriText(m->to->url);
  inv->localTag = sipToken(10);
  osip_contact_t* ct = nullptr;
  if (osip_message_get_contact(m, 0, &ct) >= 0 && ct && ct->url) inv->remoteTarget = uriText(ct->url);
  // Without a Contact, requests in the dialog go to the From URI.
  if (inv->remoteTarget.empty()) inv->remoteTarget = inv->remoteUri;
  // Checked before anything is stored, so a refusal leaves no entry in either map.
  for (const std::string* v : {&inv->from, &inv->to, &inv->cseq, &inv->callId, &inv->remoteTag, &inv->remoteUri,
                               &inv->localUri, &inv->remoteTarget})
    if (!lineSafe(*v) || inv->vias.size() > 4096) return statelessAnswer(from, m, 400, "Bad Request");
  inv->key = from.ip + " " + r.callId;
  // The reference stays valid after the move, since the object itself does not move.
  tInvite& ref = *inv;
  finviteByCall[inv->key] = inv->id;
  finvites[inv->id] = std::move(inv);
  // Sent at once; the 100 carries no To tag and becomes lastResponse, which a repeated INVITE gets
  // again.
  sendInviteResponse(ref, 100, "Trying", {}, {});
  r.dialog = ref.id;
  // fonRequest gets the INVITE's id, which answerInvite later takes.
  if (fonRequest) fonRequest(ref.id, from, r);
}

// Writes the response by hand from the stored header lines; a final answer also arms resending and
// giving up.
void tGbStack::sendInviteResponse(tInvite& inv, int status, std::string_view reason, const std::string& contact,
                                  const std::string& sdp) {
  std::string t = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  t += inv.vias;
  t += "From: " + inv.from + "\r\n";
  // Every response above 100 carries the same local tag, so a 180 and the final answer belong to
  // one dialog.
  t += "To: " + inv.to + (status > 100 ? ";tag=" + inv.localTag : std::string()) + "\r\n";
  t += "Call-ID: " + inv.callId + "\r\n";
  t += "CSeq: " + inv.cseq + "\r\n";
  if (!contact.empty()) t += "Contact: <" + contact + ">\r\n";
  t += "User-Agent: Dozivo\r\n";
  if (!sdp.empty()) t += "Content-Type: application/sdp\r\n";
  t += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n";
  t += sdp;
  inv.lastResponse = t;
  sendBytes(inv.peer, std::move(t));
  if (status < 200) return;
  inv.final2xx = status < 300;
  inv.state = inv.final2xx ? tInvite::tState::Accepted : tInvite::tState::Completed;
  const auto now = std::chrono::steady_clock::now();
  inv.interval = kT1;
  inv.nextSend = now + kT1;
  // Given up after 64*T1, 32 s, without an ACK.
  inv.giveUp = now + 64 * kT1;
}

// Only the first final or provisional answer while Proceeding is sent; Contact and SDP go out only
// with a 2xx.
void tGbStack::answerInvite(uint64_t id, int status, std::string_view reason, const std::string& contact,
                            const std::string& sdp) {
  const auto it = finvites.find(id);
  if (it == finvites.end() || it->second->state != tInvite::tState::Proceeding) return;
  const bool ok = status >= 200 && status < 300;
  sendInviteResponse(*it->second, status, reason, ok ? contact : std::string(), ok ? sdp : std::string());
}

// Sends the answer and forgets the INVITE at once: nothing resends it, and a later ACK or repeated
// INVITE finds no entry.
void tGbStack::refuseInviteStateless(uint64_t id, int status, std::string_view reason) {
  answerInvite(id, status, reason);
  dropInvite(id);
}

bool tGbStack::inviteWaiting(uint64_t id) const {
  const auto it = finvites.find(id);
  return it != finvites.end() && it->second->state == tInvite::tState::Proceeding;
}

// Only an ACK carrying our To tag counts; an ACK to a 2xx confirms the dialog and one to a refusal
// ends the INVITE.
void tGbStack::ackArrived(const tGbPeer& from, osip_message_t* m) {
  if (!m->call_id) return;
  const tGbMessage r = readMessage(m);
  tInvite* inv = inviteOf(from, r.callId);
  if (!inv || r.toTag != inv->localTag) return;
  if (inv->state == tInvite::tState::Accepted) {
    inv->state = tInvite::tState::Confirmed;
    if (fonAck) fonAck(inv->id);
  } else if (inv->state == tInvite::tState::Completed)
    dropInvite(inv->id);  // a refusal acknowledged: nothing is left of it
}

// Any CANCEL matching an INVITE gets 200; the INVITE itself gets 487 only while still unanswered.
void tGbStack::cancelArrived(const tGbPeer& from, osip_message_t* m) {
  if (!m->call_id || !m->cseq) return;
  const tGbMessage r = readMessage(m);
  tInvite* inv = inviteOf(from, r.callId);
  // RFC 3261 9.2: the CANCEL matches the INVITE by its branch.
  if (!inv || inv->branch != topBranch(m)) return statelessAnswer(from, m, 481, "Call/Transaction Does Not Exist");
  statelessAnswer(from, m, 200, "OK");
  if (inv->state != tInvite::tState::Proceeding) return;  // answered already: the CANCEL changes nothing
  // The 487 is resent until the ACK or for 32 s like any refusal.
  sendInviteResponse(*inv, 487, "Request Terminated", {}, {});
  if (fonDialogEnd) fonDialogEnd(inv->id, "cancelled by the caller");
}

// Tick: final answers sent again over UDP until their ACK; INVITEs given up.
void tGbStack::checkInvites() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<uint64_t, bool>> gone;  // id, a 2xx never acknowledged
  for (auto& [id, inv] : finvites) {
    if (inv->state != tInvite::tState::Accepted && inv->state != tInvite::tState::Completed) continue;
    if (now >= inv->giveUp) {
      gone.emplace_back(id, inv->final2xx);
      continue;
    }
    if (!inv->peer.tcp && now >= inv->nextSend) {
      sendBytes(inv->peer, inv->lastResponse);
      // E.g. 500 ms becomes 1000, 2000, then stays at 4000.
      inv->interval = std::min<std::chrono::milliseconds>(inv->interval * 2, kT2);
      inv->nextSend = now + inv->interval;
    }
  }
  for (const auto& [id, unacked] : gone) {
    dropInvite(id);
    // Only an unacknowledged 2xx is reported; 64 * 500 / 1000 gives "32 s".
    if (unacked && fonDialogEnd)
      fonDialogEnd(id, "no ACK for the 200 in " + std::to_string(64 * kT1.count() / 1000) + " s");
  }
}

// Erases from both maps, which must always agree.
void tGbStack::dropInvite(uint64_t id) {
  const auto it = finvites.find(id);
  if (it == finvites.end()) return;
  finviteByCall.erase(it->second->key);
  finvites.erase(it);
}

// Forgets an established dialog; an INVITE not yet answered with a 2xx stays.
void tGbStack::endDialog(uint64_t id) {
  const auto it = finvites.find(id);
  if (it != finvites.end() && it->second->final2xx) dropInvite(id);
}

// Builds a request inside the dialog: From is our URI and tag, To the peer's, sent to the remote
// target with a new branch and the next CSeq.
std::string tGbStack::dialogRequest(tInvite& inv, const std::string& method, const std::string& viaHost,
                                    const std::string& contentType, const std::string& body) {
  tGbRequestText r;
  r.method = method;
  r.uri = inv.remoteTarget;
  r.transport = inv.peer.tcp ? "TCP" : "UDP";
  r.viaHost = viaHost;
  r.branch = sipToken(16);
  r.fromUri = inv.localUri;
  r.fromTag = inv.localTag;
  r.toUri = inv.remoteUri;
  r.toTag = inv.remoteTag;
  r.callId = inv.callId;
  r.cseq = ++inv.localCseq;
  r.contentType = contentType;
  r.body = body;
  return sipRequestText(r);
}

// The BYE text is built first because it needs the dialog, which is then forgotten before the BYE
// is sent; the BYE's answer goes to done.
bool tGbStack::bye(uint64_t id, const std::string& viaHost, tResponseFn done, std::string& why) {
  const auto it = finvites.find(id);
  if (it == finvites.end() || !it->second->final2xx) {
    why = "no such dialog";
    return false;
  }
  tInvite& inv = *it->second;
  const std::string text = dialogRequest(inv, "BYE", viaHost, {}, {});
  const tGbPeer to = inv.peer;
  dropInvite(id);
  return request(to, text, std::move(done), why);
}

// Sends INFO in the dialog, which stays; its answer goes to done.
bool tGbStack::info(uint64_t id, const std::string& viaHost, const std::string& contentType, const std::string& body,
                    tResponseFn done, std::string& why) {
  const auto it = finvites.find(id);
  if (it == finvites.end() || !it->second->final2xx) {
    why = "no such dialog";
    return false;
  }
  return request(it->second->peer, dialogRequest(*it->second, "INFO", viaHost, contentType, body), std::move(done),
                 why);
}

// --- INVITE client transactions ----------------------------------------------

namespace {

constexpr auto kTimerC = std::chrono::seconds(180);  // a proceeding INVITE given up
constexpr auto kTimerD = std::chrono::seconds(32);   // a refusal's ACK repeated

// The ACK and CANCEL reuse the INVITE's branch with the RFC 3261 prefix cut, e.g. "z9hG4bKabc"
// becomes "abc"; other values pass unchanged.
std::string branchValue(const std::string& b) {
  return b.rfind("z9hG4bK", 0) == 0 ? b.substr(7) : b;
}

}  // namespace

// Sends a ready INVITE text and keeps its client transaction; returns its id, or 0 with the reason
// when too many are under way or the text lacks what the ACK, CANCEL and dialog need.
uint64_t tGbStack::invite(const tGbPeer& to, const std::string& text, tProvisionalFn onProvisional, tResponseFn onFinal,
                          tDialogEndFn onEnd, std::string& why) {
  if (fouts.size() >= kMaxInvites) {
    why = std::to_string(kMaxInvites) + " INVITEs of ours under way";
    return 0;
  }
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  if (text.size() > kMaxSipMessage || osip_message_parse(m, text.data(), text.size()) != 0 || !MSG_IS_INVITE(m) ||
      !m->call_id || !m->cseq || !m->cseq->number || !m->from || !m->from->url || !m->to || !m->to->url ||
      !m->req_uri) {
    osip_message_free(m);
    why = "INVITE not readable";
    return 0;
  }
  auto o = std::make_unique<tOutInvite>();
  const tGbMessage r = readMessage(m);
  o->peer = to;
  o->text = text;
  o->requestUri = uriText(m->req_uri);
  o->branch = topBranch(m);
  o->callId = r.callId;
  o->localUri = uriText(m->from->url);
  o->localTag = r.fromTag;
  o->remoteUri = uriText(m->to->url);
  o->cseqNum = uint32_t(std::strtoul(m->cseq->number, nullptr, 10));
  osip_via_t* via = nullptr;
  // "host:port", or "host" when the Via has no port.
  if (osip_message_get_via(m, 0, &via) >= 0 && via && via->host)
    o->viaHost = str(via->host) + (via->port ? ":" + str(via->port) : std::string());
  osip_message_free(m);
  // foutByCall is keyed by Call-ID alone, so a Call-ID already in use is refused.
  if (o->branch.empty() || o->localTag.empty() || o->viaHost.empty() || foutByCall.count(o->callId)) {
    why = "INVITE without a branch, a From tag, a Via host or a Call-ID of its own";
    return 0;
  }
  o->id = fnextId++;
  o->onProvisional = std::move(onProvisional);
  o->onFinal = std::move(onFinal);
  o->onEnd = std::move(onEnd);
  const auto now = std::chrono::steady_clock::now();
  o->interval = kT1;
  o->nextSend = now + kT1;
  o->giveUp = now + 64 * kT1;  // timer B
  const uint64_t id = o->id;
  foutByCall[o->callId] = id;
  // Sent once now; checkOutInvites resends over UDP.
  sendBytes(o->peer, o->text);
  fouts[id] = std::move(o);
  return id;
}

// Answers to our INVITEs, matched by Call-ID and then branch; anything else is ignored.
void tGbStack::inviteAnswered(osip_message_t* m) {
  if (!m->call_id) return;
  const tGbMessage r = readMessage(m);
  const auto it = foutByCall.find(r.callId);
  if (it == foutByCall.end()) return;  // a late answer to an INVITE given up
  tOutInvite& o = *fouts.at(it->second);
  if (topBranch(m) != o.branch) return;
  const int status = r.status;
  using tState = tOutInvite::tState;
  // A provisional answer: the first one moves to Proceeding with timer C, 180 s, and sends a
  // CANCEL that was waiting for it.
  if (status < 200) {
    if (o.state != tState::Calling && o.state != tState::Proceeding) return;
    if (o.state == tState::Calling) {
      o.state = tState::Proceeding;
      o.giveUp = std::chrono::steady_clock::now() + kTimerC;
    }
    if (o.cancelled && !o.cancelSent) sendCancel(o);
    if (o.onProvisional && !o.cancelled) o.onProvisional(status);
    return;
  }
  // A final answer seen before gets the same ACK; a 2xx is re-acknowledged only when its To tag is
  // the one acknowledged.
  if (o.state == tState::Completed || o.state == tState::Accepted) {
    // A retransmitted final answer: the same ACK again.
    if (status >= 300 || r.toTag == o.ackedTag) sendBytes(o.peer, o.ack);
    return;
  }
  sendAck(o, r, m);
  const auto now = std::chrono::steady_clock::now();
  if (status >= 300) {
    o.state = tState::Completed;
    // Over TCP giveUp is now, so the next tick drops it; over UDP it stays for timer D, 32 s, to
    // answer retransmitted refusals.
    o.giveUp = now + (o.peer.tcp ? std::chrono::seconds(0) : kTimerD);
    auto done = std::move(o.onFinal);
    // A cancelled INVITE's refusal is not reported: the caller was cleared by cancelInvite.
    const bool tell = !o.cancelled;
    o.onProvisional = nullptr;
    if (tell && done) done(status, &r, {});
    return;
  }
  // Kept 64*T1 so retransmitted 2xx answers are acknowledged again.
  o.state = tState::Accepted;
  o.giveUp = now + 64 * kT1;
  o.ackedTag = r.toTag;
  // The dialog (RFC 3261 12.1.2): the peer's tag and Contact.
  auto inv = std::make_unique<tInvite>();
  inv->id = o.id;
  inv->client = true;
  inv->peer = o.peer;
  inv->state = tInvite::tState::Confirmed;
  inv->final2xx = true;
  inv->callId = o.callId;
  inv->localUri = o.localUri;
  inv->localTag = o.localTag;
  inv->remoteUri = o.remoteUri;
  inv->remoteTag = r.toTag;
  osip_contact_t* ct = nullptr;
  if (osip_message_get_contact(m, 0, &ct) >= 0 && ct && ct->url) inv->remoteTarget = uriText(ct->url);
  // The 2xx's Contact, or the INVITE's Request-URI when it has none or it fails lineSafe.
  if (!lineSafe(inv->remoteTarget)) inv->remoteTarget = o.requestUri;
  inv->localCseq = o.cseqNum;
  inv->key = o.peer.ip + " " + o.callId;
  inv->onEnd = std::move(o.onEnd);
  const uint64_t id = o.id;
  const std::string viaHost = o.viaHost;
  const bool cancelled = o.cancelled;
  auto done = std::move(o.onFinal);
  o.onProvisional = nullptr;
  // The dialog is stored only when the key is free and the 2xx has a To tag; otherwise bye() below
  // finds no dialog.
  if (finviteByCall.count(inv->key) == 0 && !r.toTag.empty()) {
    finviteByCall[inv->key] = id;
    finvites[id] = std::move(inv);
  }
  // onEnd is cleared so our own BYE is not reported as an end; bye() also forgets the dialog.
  if (cancelled) {
    // Crossed our CANCEL: the session is not wanted.
    std::string why;
    if (finvites.count(id)) {
      finvites[id]->onEnd = nullptr;
      bye(id, viaHost, nullptr, why);
    }
    return;
  }
  if (done) done(status, &r, {});
}

// The ACK is kept in o.ack for retransmitted final answers.
void tGbStack::sendAck(tOutInvite& o, const tGbMessage& r, osip_message_t* m) {
  tGbRequestText a;
  a.method = "ACK";
  a.transport = o.peer.tcp ? "TCP" : "UDP";
  a.viaHost = o.viaHost;
  a.fromUri = o.localUri;
  a.fromTag = o.localTag;
  a.toUri = o.remoteUri;
  a.toTag = lineSafe(r.toTag) ? r.toTag : std::string();
  a.callId = o.callId;
  a.cseq = o.cseqNum;
  if (r.status >= 300) {
    // RFC 3261 17.1.1.3: in the transaction, to the INVITE's Request-URI.
    a.uri = o.requestUri;
    a.branch = branchValue(o.branch);
  } else {
    // RFC 3261 13.2.2.4: a request of its own, to the 2xx's Contact.
    osip_contact_t* ct = nullptr;
    if (osip_message_get_contact(m, 0, &ct) >= 0 && ct && ct->url) a.uri = uriText(ct->url);
    if (!lineSafe(a.uri)) a.uri = o.requestUri;
    a.branch = sipToken(16);
  }
  o.ack = sipRequestText(a);
  sendBytes(o.peer, o.ack);
}

// The CANCEL goes through an osip non-INVITE client transaction with no done callback, repeating
// the INVITE's branch, URI and CSeq number with no To tag.
void tGbStack::sendCancel(tOutInvite& o) {
  o.cancelSent = true;
  tGbRequestText c;
  c.method = "CANCEL";
  c.uri = o.requestUri;
  c.transport = o.peer.tcp ? "TCP" : "UDP";
  c.viaHost = o.viaHost;
  c.branch = branchValue(o.branch);
  c.fromUri = o.localUri;
  c.fromTag = o.localTag;
  c.toUri = o.remoteUri;
  c.callId = o.callId;
  c.cseq = o.cseqNum;
  std::string why;
  request(o.peer, sipRequestText(c), nullptr, why);
}

// Clears the callbacks at once, so the caller hears nothing more of this INVITE. A CANCEL is sent
// now only when Proceeding; while Calling it waits for the first provisional answer, and a later
// 2xx is ended with a BYE.
void tGbStack::cancelInvite(uint64_t id) {
  const auto it = fouts.find(id);
  if (it == fouts.end()) return;
  tOutInvite& o = *it->second;
  o.onProvisional = nullptr;
  o.onFinal = nullptr;
  if (o.state == tOutInvite::tState::Accepted) return;  // a dialog stands: bye() ends it
  if (o.cancelled) return;
  o.cancelled = true;
  o.onEnd = nullptr;
  // RFC 3261 9.1: no CANCEL before a provisional answer.
  if (o.state == tOutInvite::tState::Proceeding) {
    sendCancel(o);
    // Waits 32 s more for the final answer to the cancelled INVITE.
    o.giveUp = std::chrono::steady_clock::now() + 64 * kT1;
  }
}

// Tick: INVITEs sent again over UDP until an answer (timer A), given up
// (timer B, or timer C once proceeding), and ended transactions dropped.
void tGbStack::checkOutInvites() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint64_t> gone;
  for (auto& [id, o] : fouts) {
    if (now >= o->giveUp) {
      gone.push_back(id);
      continue;
    }
    // Timer A applies only while Calling over UDP.
    if (o->state == tOutInvite::tState::Calling && !o->peer.tcp && now >= o->nextSend) {
      sendBytes(o->peer, o->text);
      o->interval *= 2;
      o->nextSend = now + o->interval;
    }
  }
  for (uint64_t id : gone) {
    const auto it = fouts.find(id);
    if (it == fouts.end()) continue;
    tOutInvite& o = *it->second;
    const bool waiting = o.state == tOutInvite::tState::Calling || o.state == tOutInvite::tState::Proceeding;
    // Timer C expired while Proceeding: a CANCEL goes out unless one already has.
    if (waiting && o.state == tOutInvite::tState::Proceeding && !o.cancelSent) sendCancel(o);
    auto done = std::move(o.onFinal);
    const std::string why = o.state == tOutInvite::tState::Calling
                                ? "no answer (timer B)"
                                : "no final answer within " + std::to_string(kTimerC.count()) + " s";
    dropOutInvite(id);
    if (waiting && done) done(0, nullptr, why);
  }
}

void tGbStack::dropOutInvite(uint64_t id) {
  const auto it = fouts.find(id);
  if (it == fouts.end()) return;
  foutByCall.erase(it->second->callId);
  fouts.erase(it);
}

// --- TCP ----------------------------------------------------------------------

void tGbStack::acceptTcp() {
  auto c = std::make_shared<tConn>(fio);
  facceptor->async_accept(c->sock, [this, c](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !facceptor->is_open()) return;
    if (!ec) {
      boost::system::error_code e2;
      const auto ep = c->sock.remote_endpoint(e2);
      if (!e2) {
        c->peer = {ep.address().to_string(), ep.port(), true};
        c->connected = true;
        if (fconns.size() < 256) {
          // Keyed by "ip:port"; a second connection from the same address replaces the first in
          // the map.
          fconns[c->peer.text()] = c;
          readConn(c);
        }
      }
    }
    acceptTcp();
  });
}

// Returns the connection to p, making an outgoing one when asked; it is listed before the connect
// completes so sends queue meanwhile. A peer IP that is not IPv4 gives null.
std::shared_ptr<tGbStack::tConn> tGbStack::connOf(const tGbPeer& p, bool create) {
  const auto it = fconns.find(p.text());
  if (it != fconns.end()) return it->second;
  if (!create) return nullptr;
  auto c = std::make_shared<tConn>(fio);
  c->peer = p;
  fconns[p.text()] = c;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(p.ip, ec);
  if (ec) {
    fconns.erase(p.text());
    return nullptr;
  }
  // On connect, starts reading and writes the first queued message; a failure drops the connection
  // and its queue.
  c->sock.async_connect(tcp::endpoint(addr, p.port), [this, c](const boost::system::error_code& e) {
    if (e) {
      dropConn(c, "connect: " + e.message());
      return;
    }
    c->connected = true;
    readConn(c);
    if (!c->queue.empty() && !c->writing) {
      c->writing = true;
      asio::async_write(c->sock, asio::buffer(c->queue.front()),
                        [this, c](const boost::system::error_code& we, size_t) {
                          c->writing = false;
                          if (we) return dropConn(c, "write: " + we.message());
                          c->queued -= c->queue.front().size();
                          c->queue.pop_front();
                          // An empty send only restarts the writer for the next queued message.
                          if (!c->queue.empty()) sendBytes(c->peer, {});
                        });
    }
  });
  return c;
}

// Sends a whole message: over UDP at once, over TCP by queueing on the peer's connection and
// starting a write when none is outstanding.
void tGbStack::sendBytes(const tGbPeer& to, std::string bytes) {
  if (!to.tcp) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(to.ip, ec);
    if (ec) return;
    // Non-blocking: a datagram the kernel refuses is lost like one on the
    // wire, and the transaction's retransmission covers it.
    fudp.send_to(asio::buffer(bytes), udp::endpoint(addr, to.port), 0, ec);
    return;
  }
  auto c = connOf(to, true);
  if (!c) return;
  // Empty bytes only start the writer.
  if (!bytes.empty()) {
    // E.g. 1,040,000 bytes queued plus a 10,000-byte message passes 1,048,576, so the message is
    // dropped.
    if (c->queued + bytes.size() > kMaxTcpQueue) {
      flog("GB SIP: send queue to " + to.text() + " full, a message of " + std::to_string(bytes.size()) +
           " bytes dropped");
      return;
    }
    c->queued += bytes.size();
    c->queue.push_back(std::move(bytes));
  }
  if (!c->connected || c->writing || c->queue.empty()) return;
  c->writing = true;
  asio::async_write(c->sock, asio::buffer(c->queue.front()), [this, c](const boost::system::error_code& ec, size_t) {
    c->writing = false;
    if (ec) return dropConn(c, "write: " + ec.message());
    c->queued -= c->queue.front().size();
    c->queue.pop_front();
    if (!c->queue.empty()) sendBytes(c->peer, {});
  });
}

// Messages cut from a read are delivered even when the framer then fails; the connection is
// dropped afterwards.
void tGbStack::readConn(const std::shared_ptr<tConn>& c) {
  c->sock.async_read_some(asio::buffer(c->buf), [this, c](const boost::system::error_code& ec, size_t n) {
    if (ec) return dropConn(c, ec == asio::error::eof ? "closed by the peer" : ec.message());
    std::vector<std::string> msgs;
    std::string why;
    const bool ok = c->framer.feed(std::string_view(c->buf.data(), n), msgs, why);
    for (const auto& m : msgs) received(c->peer, m);
    if (!ok) return dropConn(c, why);
    readConn(c);
  });
}

// Acts only when the map still holds this same connection, so a handler of a replaced connection
// leaves the new one alone.
void tGbStack::dropConn(const std::shared_ptr<tConn>& c, const std::string& why) {
  const auto it = fconns.find(c->peer.text());
  if (it == fconns.end() || it->second != c) return;
  flog("GB SIP: TCP " + c->peer.text() + " closed: " + why);
  boost::system::error_code ec;
  c->sock.close(ec);
  fconns.erase(it);
}

// The local IPv4 address the system would use to reach ip: connecting a UDP socket sends nothing
// but makes the system choose a source address by its routes. Empty when ip is not IPv4 or there
// is no route.
std::string gbRouteAddressTo(const std::string& ip, boost::asio::io_context& io) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address_v4(ip, ec);
  if (ec) return {};
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) s.connect(boost::asio::ip::udp::endpoint(addr, 9), ec);
  if (ec) return {};
  const auto local = s.local_endpoint(ec);
  return ec ? std::string() : local.address().to_string();
}

}  // namespace dozivo::gb
