/*
 * Implements the GUID comparisons, the text table of internal message codes, the char[n] field
 * helpers and the wire codecs of tGUID and tVdRect.
 */
#include "core/VDDefs.h"

#include "core/Gbk.h"
#include "core/wire/CodecImpl.h"

bool tGUID::isNull() const {
  return *this == tGUID{};
}

bool operator<(const tGUID& a, const tGUID& b) {
  if (a.D1 != b.D1) return a.D1 < b.D1;
  if (a.D2 != b.D2) return a.D2 < b.D2;
  if (a.D3 != b.D3) return a.D3 < b.D3;
  // Orders by D1, D2 and D3, then by D4 as unsigned bytes, so neither of two GUIDs is less than
  // the other exactly when == holds.
  return std::memcmp(a.D4, b.D4, 8) < 0;
}

const std::array<const char*, cnSysMsgs> SysMsgtypeS = {
    "WorkerThread Client Socket errror.",
    "PostRecv RecvMsg error",
    "client connected",
    "WSAWaitForMultipleEvents failed",
    "erMwritefilex",
    "erMwritefile",
    "erPostAccept",
    "erWorkerThreadRun",
    "erWorkerThreadRunER",
    "erWorkerThreadRunExit",
    "erDoAccpet",
    "erPostRecv",
    "erRemoveClientContext",
    "erpostsend",
    "erGetDevicePort",
    "erdelFileinfo",
    "erGetCapfilefull",
    "erGetCapfileOverWrite",
    "程序启动完成.",
    "erGetSensorPort",
};

std::string fieldText(const char* f, size_t n) {
  // strnlen stops at n, so a full field with no NUL yields all n bytes and nothing past the field
  // is read.
  return std::string(f, strnlen(f, n));
}

void setFieldText(char* f, size_t n, std::string_view gbkBytes) {
  // Zeroing first leaves every byte after the copied text as NUL padding.
  std::memset(f, 0, n);
  std::string_view cut = gbkTruncate(gbkBytes, n);
  if (!cut.empty()) std::memcpy(f, cut.data(), cut.size());
}

DOZIVO_CODEC_IMPL(tGUID, F(D1); F(D2); F(D3); F(D4))
DOZIVO_CODEC_IMPL(tVdRect, F(left); F(top); F(right); F(bottom))

#undef DOZIVO_CODEC_IMPL
#undef F
