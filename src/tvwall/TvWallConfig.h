// The TV wall's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// TV wall: decoder outputs and the big-screen controller.
struct tTvWallConfig {
  static constexpr const char* kTitle = "TV wall";
  uint8_t pushstream = 0;  // 1: decoder output streams are pushed
  std::string DLPControlIP, DLPControlPort;
  int PIX_X = 1920, PIX_Y = 1080;  // pixels of one big-screen cell
  // Decoder libraries per decoder type; a relative path is taken from the
  // run directory (tvwall/DecoderLib.h: decoderLibPath).
  std::string DecoderLibJT = "libJTNMC.so";
  std::string DecoderLibHik = "hikDecode/libhcnetsdk.so";
  std::string DecoderLibZw = "zwDecode/libhcnetsdk.so";

  template <class V>
  void keys(V& v) {
    v.byte("pushstream", pushstream);
    v.text("DLPControlIP", DLPControlIP);
    v.port("DLPControlPort", DLPControlPort);
    v.decimal("PIX_X", PIX_X, false);
    v.decimal("PIX_Y", PIX_Y, false);
    v.text("DecoderLibJT", DecoderLibJT);
    v.text("DecoderLibHik", DecoderLibHik);
    v.text("DecoderLibZw", DecoderLibZw);
  }
};
