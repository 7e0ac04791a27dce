// Media senders: the per-connection packetiser objects of the three
// output forms that are not whole media frames.
//
//   tRtpTcpSender  RTP interleaved in an RTSP control connection (kind 10);
//                  the RTSP handler attached to the connection owns one.
//   tRtpUdpSender  RTP over UDP (kind 11, kind 18 in RTP mode), with the
//                  SIP session accounting hook.
//   tTsUdpSender   MPEG-TS over UDP (kind 18 in TS mode), owning its packer.
//
// Ownership and lifetime: a sender is part of the connection's attachment
// (fdata) and lives as long as it; its counters are never reset while it
// lives, so a pooled output that is reused continues its numbering.
//
// Threads: a sender is fed one frame at a time by the distribution of its
// stream; its mutex makes that a rule rather than an assumption and is never
// held while calling out (accounting) or across anything that can block.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "medialib/RtpPacketiser.h"
#include "medialib/SipMediaAccounting.h"
#include "medialib/TsUdpChunker.h"
#include "medialib/VDTSEnpackM.h"
#include "net/IOClient.h"

class tRtpTcpSender {
 public:
  explicit tRtpTcpSender(uint32_t ssrc = dozivo::media::NewRtpSsrc()) : fpack(ssrc) {}
  // A control connection reused for a new client starts at sequence 0.
  void resetSequence();
  // Queues the packets of one frame as one message; media = frame[off, +len).
  bool send(tIOClientBase& io, const tSharedBytes& frame, size_t off, size_t len, uint8_t frametype);
  uint16_t sequence();
  uint32_t ssrc() const { return fpack.ssrc(); }

 private:
  std::mutex fmu;
  dozivo::media::tRtspTcpPacketiser fpack;  // numbering only: frames are laid out once (stamp)
};

class tRtpUdpSender {
 public:
  // sipConfigured: Dozivo.ini SipserverIP lists a superior platform; only
  // then is a named session accounted.
  explicit tRtpUdpSender(bool sipConfigured = false, uint32_t ssrc = dozivo::media::NewRtpSsrc())
      : fsip(sipConfigured), fpack(ssrc) {}
  // The SIP media session owning the output; empty = none.
  // A weak reference: a released session is simply not accounted.
  void setSession(std::weak_ptr<dozivo::media::tSipMediaAccounting> s);
  bool send(tIOClientBase& io, const uint8_t* media, size_t len, uint8_t frametype);
  uint16_t sequence();
  uint32_t ssrc() const { return fpack.ssrc(); }

 private:
  std::mutex fmu;
  const bool fsip;
  dozivo::media::tRtspServerUDP fpack;
  std::weak_ptr<dozivo::media::tSipMediaAccounting> fsession;
  std::vector<tDgramPart> fparts;  // reused per frame
};

class tTsUdpSender {
 public:
  // Loads the packer library (unavailable: every frame fails, nothing sent).
  explicit tTsUdpSender(const std::string& libraryPath);
  explicit tTsUdpSender(std::unique_ptr<dozivo::media::tVDTSEnpackM> packer);
  bool available() const { return fpacker && fpacker->available(); }
  bool send(tIOClientBase& io, const uint8_t* media, size_t len, uint8_t frametype);

 private:
  std::mutex fmu;
  std::unique_ptr<dozivo::media::tVDTSEnpackM> fpacker;
  dozivo::media::tTsFrameOut fout;
  std::vector<tDgramPart> fparts;
};

// Ready-made attachments for outputs that carry nothing but media.
class tRtpUdpOutput : public tIOAttachment {
 public:
  explicit tRtpUdpOutput(bool sipConfigured = false) : fsender(sipConfigured) {}
  tRtpUdpSender* rtpUdpSender() override { return &fsender; }
  tRtpUdpSender& sender() { return fsender; }

 private:
  tRtpUdpSender fsender;
};

class tTsUdpOutput : public tIOAttachment {
 public:
  explicit tTsUdpOutput(const std::string& libraryPath) : fsender(libraryPath) {}
  tTsUdpSender* tsUdpSender() override { return &fsender; }
  tTsUdpSender& sender() { return fsender; }

 private:
  tTsUdpSender fsender;
};

class tRtpTcpOutput : public tIOAttachment {
 public:
  tRtpTcpSender* rtpTcpSender() override { return &fsender; }
  tRtpTcpSender& sender() { return fsender; }

 private:
  tRtpTcpSender fsender;
};
