/* An HCNetSDK-style decoder library of our own for the tests: the six entry
 * points the adapter calls, each recorded as one line in the file named by
 * DOZIVO_FAKE_DECODER_LOG. A login to port 0 fails. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tvwall/DecoderAbi.h"

static void rec(const char* fmt, ...) {
  const char* path = getenv("DOZIVO_FAKE_DECODER_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

int NET_DVR_Init(void) {
  rec("NET_DVR_Init");
  return 1;
}
int NET_DVR_Cleanup(void) {
  rec("NET_DVR_Cleanup");
  return 1;
}
int32_t NET_DVR_Login_V30(const char* ip, uint16_t port, const char* user, const char* pass, void* info) {
  (void)info;
  rec("NET_DVR_Login_V30 %s:%u user=%s pass=%s", ip, port, user, pass);
  return port == 0 ? -1 : 7;
}
int NET_DVR_Logout(int32_t id) {
  rec("NET_DVR_Logout %d", id);
  return 1;
}
int NET_DVR_MatrixStartDynamic_V41(int32_t id, uint32_t channel, void* cfg) {
  const unsigned char* c = cfg;
  uint32_t size;
  memcpy(&size, c + DZ_HIK_CFG_SIZE_AT, sizeof size);
  rec("NET_DVR_MatrixStartDynamic_V41 %d 0x%08x size=%u mode=%u enable=%u url=%.240s", id, channel, size,
      c[DZ_HIK_CFG_MODE_AT], c[DZ_HIK_CFG_ENABLE_AT], (const char*)c + DZ_HIK_CFG_URL_AT);
  return 1;
}
int NET_DVR_MatrixStopDynamic(int32_t id, uint32_t channel) {
  rec("NET_DVR_MatrixStopDynamic %d 0x%08x", id, channel);
  return 1;
}
