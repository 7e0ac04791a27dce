/*
 * Keeps one SIP platform's registration for this server. start opens the link and sends the first
 * REGISTER. keeplive then runs on a beat: it sends keep-alive DO requests, notices a lapse and
 * re-registers on a rebuilt socket. Every datagram from the link goes to DealNatdata. There the
 * Call-ID decides whether it belongs to a session, is an answer to the outstanding REGISTER or
 * keep-alives (RecvStatus, digest retries), or goes to the environment's request handler. Messages
 * are built and sent under flock. The error text and the last published state sit under fstateMu,
 * and publish reports changes through onState.
 */
#include "sip/RIZurClient.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/AppBase.h"
#include "core/LogText.h"

namespace dozivo::sip {

namespace {
constexpr std::string_view kKeepAliveBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Action>\r\n<Notify>\r\n<Variable>KeepAlive</Variable>\r\n"
    "</Notify>\r\n</Action>\r\n";
// A longer message is echoed as its first 64 lines plus a byte count.
constexpr size_t kEchoLines = 64;  // lines of one message shown by the echo

// Used only when the environment injects no clock.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

tRIZurClient::tRIZurClient(const tSipPlatform& row, int idx, tSipEnv env, std::unique_ptr<tSipLink> link)
    : frow(row),
      fidx(idx),
      fenv(std::move(env)),
      fname("SIP platform \"" + row.name + "\" " + row.ip + ":" + std::to_string(row.port)),
      fpieces(tSipPieces::make(fenv.localIp, row.localport, row.ip, row.port, fenv.clientSipId, row.sipId)),
      flink(std::move(link)) {
  ftally.setSubject(fname);
}

// Destroy does nothing on a client that is not active, so destroying one that never started is
// harmless.
tRIZurClient::~tRIZurClient() {
  Destroy();
}

int64_t tRIZurClient::now() const {
  return fenv.nowMs ? fenv.nowMs() : steadyMs();
}

// factive makes a second start a no-op. keeplive sends the first REGISTER because fRegistered is
// still false.
void tRIZurClient::start() {
  if (factive) return;
  logInfo(fname + ": starting on local port " + std::to_string(frow.localport), true);
  // The link is up before any other thread may see the client active.
  if (flink)
    flink->start([this](std::string_view d, const std::string& ip, uint16_t port) { DealNatdata(d, ip, port); });
  fPutDir = false;
  factive = true;
  keeplive();
}

void tRIZurClient::Destroy() {
  // exchange lets only one caller do the teardown, even if Destroy runs both from the owner and
  // from the destructor.
  if (!factive.exchange(false)) return;
  if (flink) flink->stop();
  stopallview();
  {
    std::lock_guard lk(flock);
    fSessionLst.clear();
  }
  ftally.flush();
}

// The socket is up (again).
void tRIZurClient::ClientConnected() {
  // Sets the step to csREGISTER so that RecvStatus accepts the 100, 180 and 200 of this new
  // attempt.
  fExpires = 3600;
  fMode = smLOGIN;
  fStep = csREGISTER;
}

// During a catalog push nothing happens here; PutCmdDir sends its own keep-alives instead.
void tRIZurClient::keeplive() {
  if (!factive || fPutDir) return;
  Freeunusesession();
  if (fRegistered) {
    // Integer seconds: with liveTimeoutSec 60, a quiet gap of 60,999 ms counts as 60 and still
    // sends a keep-alive, while 61,000 ms lapses.
    const int64_t quiet = (now() - flastlive.load()) / 1000;
    if (quiet <= fenv.liveTimeoutSec) {
      keeplivex();
    } else {
      logWarn(fname + ": no answer for " + std::to_string(quiet) + " s, registration lapsed", true);
      stopallview();
      fRegistered = false;
      {
        std::lock_guard lk(fstateMu);
        fErrMsg = "无应答";
      }
      publish();
    }
    return;
  }
  stopallview();
  // A fresh socket on the same local port, then the REGISTER; both on the
  // receive thread, which owns the socket.
  if (!flink) return;
  // The REGISTER goes only after the rebuild succeeded. A failed rebuild leaves the error text for
  // the console.
  flink->rebuildThen([this](bool ok) {
    if (!ok) {
      std::lock_guard lk(fstateMu);
      fErrMsg = "本地端口不可用";
    } else {
      ClientConnected();
      sendRegister();
    }
    publish();
  });
}

void tRIZurClient::sendRegister() {
  // Resets the digest bookkeeping so the next challenge is treated as the first of this attempt.
  fauthAnswers = 0;
  fauthForm = tDigestForm::unknown;
  std::lock_guard lk(flock);
  // fregCallId lets DealNatdata tell this REGISTER's answers apart from keep-alive answers.
  fregCallId =
      ExecRequestLocked("REGISTER", fpieces.Target, std::string("Content-Type: ") + std::string(kDdcp) + "\r\n", "");
}

// Takes a fresh branch and the next sequence, but no Expires header, because it bypasses
// ExecRequestLocked.
void tRIZurClient::keeplivex() {
  std::lock_guard lk(flock);
  fBranch = fids.nextText();
  ++fSequence;
  fStep = csLive;
  // Ring of four slots: the fifth keep-alive overwrites the first one's Call-ID, so a late 200 to
  // any of the last four still refreshes flastlive.
  fliveCallIds[fliveNext++ % fliveCallIds.size()] = SendRequestLocked(
      "DO", fpieces.Target, std::string("Content-Type: ") + std::string(kDdcp) + "\r\nUser-Agent: RiZur\r\n",
      kKeepAliveBody);
}

// Leaves the sequence unchanged; callers that want a new CSeq advance it first. fTag is non-empty
// only while SendAuthorization runs.
std::string tRIZurClient::SendRequestLocked(std::string_view method, std::string_view target, std::string_view extra,
                                            std::string_view body) {
  fRequest = std::string(method);
  fCallID = fids.nextText();
  transmitLocked(layoutRequest(fpieces, method, target, fTag, fCallID, fSequence, extra, body));
  return fCallID;
}

std::string tRIZurClient::ExecRequestLocked(std::string_view method, std::string_view target, std::string_view extra,
                                            std::string_view body) {
  // Each new transaction gets a fresh branch and the next sequence before its headers are built.
  fBranch = fids.nextText();
  ++fSequence;
  std::string h = "Expires: " + std::to_string(fExpires.load()) + "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n";
  h.append(extra);
  return SendRequestLocked(method, target, h, body);
}

void tRIZurClient::transmitLocked(std::string msg) {
  // fSend keeps the last message sent, and echo reads it after the send.
  fSend = std::move(msg);
  if (flink) flink->send(fSend);
  echo("send", fSend);
}

void tRIZurClient::echo(const char* dir, const std::string& text) const {
  if (!fenv.echo || !fenv.echo()) return;
  // One log line per message line: the log stays line-oriented and peer
  // bytes are escaped. Digest responses are hashes; no password is here.
  std::string prefix = "sip[" + std::to_string(fidx) + "] " + dir + ": ";
  // Splits on CRLF; each line is escaped and cut to 256 bytes. If the text ends inside the loop,
  // `at` goes past the end, so no "..." line follows.
  size_t at = 0, lines = 0;
  while (at < text.size() && lines < kEchoLines) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    logInfo(prefix + logEscape(std::string_view(text).substr(at, end - at), 256));
    at = end + 2;
    ++lines;
  }
  if (at < text.size()) logInfo(prefix + "...(" + std::to_string(text.size()) + " bytes)");
}

void tRIZurClient::DealNatdata(std::string_view data, const std::string& ip, uint16_t port) {
  // Only the configured platform is heard; others are counted, not parsed.
  if (ip != frow.ip) {
    ftally.count("datagrams from a foreign address dropped", ip + ":" + std::to_string(port), now());
    return;
  }
  tSipMessage m;
  const tSplit s = splitDatagram(data, m);
  if (s != tSplit::ok) {
    ftally.count("malformed datagrams dropped", splitText(s), now());
    return;
  }
  m.srcIp = ip;
  m.srcPort = port;
  if (fenv.echo && fenv.echo()) echo("recv", std::string(data.substr(0, m.head.size() + 2 + m.body.size())));

  const tSipKind kind = classify(m.head);
  const std::string callId = getHeader(m.head, "Call-ID");
  std::shared_ptr<tSipSessionBase> session;
  tPurpose purpose = tPurpose::none;
  std::string lastCallId;
  {
    std::lock_guard lk(flock);
    if (auto it = fSessionLst.find(callId); it != fSessionLst.end()) session = it->second;
    if (!callId.empty()) {
      if (callId == fregCallId)
        purpose = tPurpose::registration;
      else if (std::find(fliveCallIds.begin(), fliveCallIds.end(), callId) != fliveCallIds.end())
        purpose = tPurpose::keepAlive;
      else if (callId == fCallID)
        purpose = tPurpose::other;
    }
    lastCallId = fCallID;
  }
  // A SUBSCRIBE always goes to the request handler, even when its Call-ID belongs to a session.
  if (kind == tSipKind::subscribe) {
    if (fenv.recvRequest)
      fenv.recvRequest(*this, m);
    else
      ftally.count("requests not handled", logEscape(methodOf(m.head), 32), now());
    return;
  }
  // Inside a session, requests go to the session and responses are dropped.
  if (session) {
    if (!m.response && session->RecvRequest(m)) session->Release();
    return;
  }
  if (m.response) {
    // Only answers to what this client has outstanding count; the Call-ID
    // says which of them it answers.
    if (purpose != tPurpose::none) RecvStatus(m, purpose);
    return;
  }
  // Only a request on the Call-ID of the client's own last request is answered here (INVITE with
  // SDP, BYE with 200); any other method on that Call-ID gets no answer.
  if (callId != lastCallId || callId.empty()) {
    if (fenv.recvRequest)
      fenv.recvRequest(*this, m);
    else
      ftally.count("requests not handled", logEscape(methodOf(m.head), 32), now());
    return;
  }
  if (kind == tSipKind::invite)
    SendSDPReply(m, "200 OK");
  else if (kind == tSipKind::bye)
    SendReply(m, "200 OK", "");
}

void tRIZurClient::RecvStatus(const tSipMessage& m, tPurpose p) {
  // The To header, or the target when it is missing, becomes the ACK target of any refusal.
  fTagged = getHeader(m.head, "To");
  if (fTagged.empty()) fTagged = fpieces.Target;
  const int status = GetStatus(m.head);
  if (status < 0) return;
  const int step = fStep.load();

  if (status == 200) {
    if (p == tPurpose::registration) {
      // Also after a 100 or 180: the 200 ends this registration attempt.
      if (step == csREGISTER || step == csAUTH || step == csTRYING || step == csRINGING) {
        // Records the form only when credentials were sent, so an unchallenged registration leaves
        // facceptedForm as it was.
        if (fauthAnswers > 0 && fauthForm != facceptedForm) {
          facceptedForm = fauthForm;
          logInfo(fname + ": digest accepted in " + digestFormText(fauthForm), true);
        }
        flastlive = now();
        fRegistered = true;
        fStep = csPutdir;
        {
          std::lock_guard lk(fstateMu);
          fErrMsg.clear();
          fepisode.clear();
        }
        publish();
      }
    } else if (p == tPurpose::keepAlive) {
      // Counts even when another request went out since.
      flastlive = now();
    }
    return;
  }
  if (p == tPurpose::registration) {
    if (status == 100 && (step == csREGISTER || step == csAUTH)) {
      fStep = csTRYING;
      return;
    }
    if (status == 180 && (step == csAUTH || step == csTRYING)) {
      fStep = csRINGING;
      return;
    }
    if (status == 401 || status == 407) {
      // Without qop only the dialect's form exists. With it, the form the
      // platform took last (RFC 2617 until one is known); a platform that
      // challenges that answer again gets the other form once.
      const bool qop = challengeOffersAuth(m.head, status);
      tDigestForm form = tDigestForm::unknown;
      // Example: a first qop challenge with no form accepted yet is answered in the RFC form. A
      // second qop challenge (fauthAnswers 1) gets the dialect form. A third leaves the form
      // unknown and is refused. Without qop, the second challenge is already refused.
      if (fauthAnswers == 0 && (step == csREGISTER || step == csTRYING || step == csRINGING))
        form = !qop ? tDigestForm::dialect
                    : (facceptedForm == tDigestForm::dialect ? tDigestForm::dialect : tDigestForm::rfc);
      else if (fauthAnswers == 1 && qop)
        form = fauthForm == tDigestForm::rfc ? tDigestForm::dialect : tDigestForm::rfc;
      if (form != tDigestForm::unknown) {
        ++fauthAnswers;
        fauthForm = form;
        fStep = csAUTH;
        SendAuthorization(m, status, form);
      } else {
        // The answer to our credentials was another challenge.
        {
          std::lock_guard lk(fstateMu);
          fErrMsg = "认证失败";
        }
        flastRefusal = status;
        fStep = csWRONG;
        episodeLine("credentials refused (" + std::to_string(status) + " to the authenticated REGISTER)");
        publish();
      }
      return;
    }
    if (status == 487 && step == csTRYING) {
      fStep = csCANCELED;
      sendAck(fTagged);
      return;
    }
  }
  // Statuses not in the switch below (404, for example) leave the step and the error text
  // unchanged.
  const auto refuse = [&](int newStep) {
    const std::string phrase = logEscape(statusPhrase(m.head), 64);
    {
      std::lock_guard lk(fstateMu);
      fErrMsg = phrase;
    }
    sendAck(fTagged);
    fStep = newStep;
    // Only a refused REGISTER counts as a refusal for the console and the episode log.
    if (p == tPurpose::registration) {
      flastRefusal = status;
      episodeLine("registration refused: " + phrase);
    }
    publish();
  };
  switch (status) {
    case 403:
    case 406:
      refuse(csWRONG);
      break;
    case 500:
      refuse(csERROR);
      break;
    case 480:
    case 486:
      refuse(csUNAVAILABLE);
      break;
    default:
      break;
  }
}

const char* tRIZurClient::digestFormText(tDigestForm f) {
  switch (f) {
    case tDigestForm::rfc:
      return "RFC 2617's form (qop=auth)";
    case tDigestForm::dialect:
      return "the dialect's form MD5(HA1:nonce:HA2)";
    case tDigestForm::unknown:
      break;
  }
  return "an unknown form";
}

void tRIZurClient::SendAuthorization(const tSipMessage& challenge, int status, tDigestForm form) {
  // The RFC form gets a new 16-character client nonce on each answer.
  fExpires = 3600;
  std::lock_guard lk(flock);
  tDigestInput in;
  in.status = status;
  in.head = challenge.head;
  in.method = "REGISTER";
  in.uri = fpieces.URI;
  in.user = frow.user;
  in.password = frow.pass;
  // RFC 2617: a fresh client nonce per answer; the dialect's form keeps its own.
  in.dialect = form == tDigestForm::dialect;
  const std::string cnonce = CreateID().substr(0, 16);
  if (!in.dialect) in.cnonce = cnonce;
  const std::string header = GetAuthorization(in);
  // An empty header still sends a REGISTER, just without credentials.
  if (header.empty()) episodeLine("challenge without a usable MD5 digest: REGISTER retried without credentials");
  // The tag goes only on this REGISTER; clearing it afterwards keeps it off every later request.
  fTag = ";tag=" + std::to_string(fids.next() + 10);
  fregCallId = ExecRequestLocked("REGISTER", fpieces.Target, header, "");
  fTag.clear();
}

void tRIZurClient::sendAck(const std::string& target) {
  std::lock_guard lk(flock);
  // The ACK reuses the current sequence, because SendRequestLocked does not advance it.
  SendRequestLocked("ACK", target, "", "");
}

void tRIZurClient::SendReply(const tSipMessage& req, std::string_view status, std::string_view body) {
  std::lock_guard lk(flock);
  transmitLocked(layoutReply(req, status, fids.nextText(), body));
}

void tRIZurClient::SendSDPReply(const tSipMessage& req, std::string_view status) {
  std::lock_guard lk(flock);
  transmitLocked(layoutSdpReply(fpieces, req, status));
}

void tRIZurClient::SendRaw(std::string msg) {
  std::lock_guard lk(flock);
  transmitLocked(std::move(msg));
}

// Sleeps at most 50 ms at a time, so Destroy ends a pause of 500 ms within about 50 ms. It returns
// true only when the full time passed.
bool tRIZurClient::pause(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (factive) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return false;
}

size_t tRIZurClient::PutCmdDir(const std::vector<std::string>& docs, const std::function<void(size_t)>& progress) {
  if (!factive) return 0;
  logInfo(fname + ": catalog push, " + std::to_string(docs.size()) + " documents", true);
  // Setting fPutDir stops keeplive from racing these NOTIFYs with its own keep-alives or
  // re-registration.
  fPutDir = true;
  size_t sent = 0;
  for (size_t i = 0; i < docs.size() && factive; ++i) {
    {
      std::lock_guard lk(flock);
      fRequest = "NOTIFY";
      fCallID = fids.nextText();
      transmitLocked(layoutCatalogNotify(fpieces, "NOTIFY ", fCallID, fSequence, docs[i]));
    }
    ++sent;
    if (progress) progress(sent);
    if (!pause(fenv.putDirPauseMs)) break;
    // i % 30 == 0 includes the first document. With 61 documents, keep-alives follow documents 0,
    // 30 and 60.
    if (i % 30 == 0) {
      keeplivex();
      if (!pause(fenv.putDirPauseMs)) break;
    }
  }
  // Cleared on every exit, including an early stop, so keeplive runs again afterwards.
  fPutDir = false;
  logInfo(fname + ": catalog push ended, " + std::to_string(sent) + " of " + std::to_string(docs.size()) +
              " documents sent",
          true);
  return sent;
}

void tRIZurClient::SendAlarmSubReply(const tSipMessage& req, std::string_view status) {
  std::lock_guard lk(flock);
  transmitLocked(layoutAlarmSubReply(req, status, fids.nextText()));
}

void tRIZurClient::SendRequest1(std::string_view method, std::string_view via, std::string_view subFrom,
                                std::string_view subTo, std::string_view callId, std::string_view extra,
                                std::string_view body) {
  // The sequence stays: the platform reads the CSeq of the client's last
  // request (keep-alive or REGISTER) on every notice of its subscription.
  std::lock_guard lk(flock);
  transmitLocked(layoutSubscriptionRequest(fpieces, method, via, subFrom, subTo, callId, fSequence, extra, body));
}

void tRIZurClient::countEvent(std::string_view event, std::string_view detail) {
  ftally.count(event, detail, now());
}

size_t tRIZurClient::activeSessionCount() const {
  std::lock_guard lk(flock);
  size_t n = 0;
  for (const auto& [id, s] : fSessionLst)
    if (s->active()) ++n;
  return n;
}

void tRIZurClient::addSession(const std::string& callId, std::shared_ptr<tSipSessionBase> s) {
  std::lock_guard lk(flock);
  // A second session on the same Call-ID replaces the first in the table.
  fSessionLst[callId] = std::move(s);
}

size_t tRIZurClient::sessionCount() const {
  std::lock_guard lk(flock);
  return fSessionLst.size();
}

void tRIZurClient::stopallview() {
  // Release is called after flock is released. Released sessions stay in the table until
  // Freeunusesession removes them.
  std::vector<std::shared_ptr<tSipSessionBase>> snap;
  {
    std::lock_guard lk(flock);
    for (auto& [id, s] : fSessionLst) snap.push_back(s);
  }
  if (snap.empty()) return;
  AddLogText1(fname + ": stop all");
  for (auto& s : snap) s->Release();
}

// Example with sessionKeepSec 91: a session released at 1,000 ms is removed at 92,000 ms, since
// 91,000 / 1000 = 91. Ids are collected first and erased after the walk.
void tRIZurClient::Freeunusesession() {
  const int64_t t = now();
  std::vector<std::string> gone;
  {
    std::lock_guard lk(flock);
    for (auto& [id, s] : fSessionLst)
      if (!s->active() && (t - s->releaseTimeMs()) / 1000 >= fenv.sessionKeepSec) gone.push_back(id);
    for (const auto& id : gone) fSessionLst.erase(id);
  }
}

uint32_t tRIZurClient::sequence() const {
  std::lock_guard lk(flock);
  return fSequence;
}

void tRIZurClient::episodeLine(const std::string& what) {
  {
    std::lock_guard lk(fstateMu);
    // Repeating the same text logs nothing; clearing fepisode on registration lets the next
    // episode log again.
    if (fepisode == what) return;
    fepisode = what;
  }
  logWarn(fname + ": " + what, true);
}

tSipPlatformState tRIZurClient::state() const {
  tSipPlatformState s;
  s.index = frow.index;
  s.idx = fidx;
  s.registered = fRegistered.load();
  s.lastRefusal = flastRefusal.load();
  std::lock_guard lk(fstateMu);
  // Registration wins over any error text, and the error text wins over the step. Steps not listed
  // below keep the default "unregistered" phase.
  if (s.registered) {
    s.text = "在线";
    s.phase = "registered";
  } else if (!fErrMsg.empty()) {
    s.text = "离线（" + fErrMsg + "）";
    s.phase = "refused";
  } else {
    switch (fStep.load()) {
      case csREGISTER:
      case csTRYING:
      case csRINGING:
        s.text = "离线（正在注册）";
        s.phase = "registering";
        break;
      case csAUTH:
        s.text = "离线（正在认证）";
        s.phase = "authenticating";
        break;
      default:
        s.text = "离线";
        break;
    }
  }
  return s;
}

void tRIZurClient::publish() {
  const tSipPlatformState s = state();
  {
    std::lock_guard lk(fstateMu);
    // Only a change in registration or text is published; the callback runs outside fstateMu.
    if (fpublished && flastState.registered == s.registered && flastState.text == s.text) return;
    fpublished = true;
    flastState = s;
  }
  logInfo(fname + ": state " + s.text, true);
  if (fenv.onState) fenv.onState(s);
}

}  // namespace dozivo::sip
