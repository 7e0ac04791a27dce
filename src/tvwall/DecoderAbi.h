/* The C interface between the decoder adapter and the decoder libraries it
 * loads at run time: our records and entry-point types, written from the
 * call sites (no vendor header). Shared with the test libraries in
 * tests/unit/tvwall, which export the same entry points. Little-endian,
 * natural alignment; sizes are checked on both sides. */
#ifndef DOZIVO_TVWALL_DECODERABI_H
#define DOZIVO_TVWALL_DECODERABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* JT decoder library. */
typedef struct {
  char suser[20];
  char spass[20];
  char sip[15];
  uint32_t port; /* at 56 */
} tNatDecodelogin;

typedef struct {
  int32_t fsrid;
  char fname[32];
  char fIP[256]; /* source URL; its last 38 characters are a VDID */
} tScrlinkPort;

typedef struct {
  int32_t fnwinId;
  int32_t fsrid; /* -1: none */
  int32_t fnouuput;
  int32_t fdevport; /* not used by the library */
} toutputlinkPort;

#define DZ_JT_LINK_CELLS 256

typedef void (*tJtInitlib)(void);
typedef void (*tJtunInitlib)(void);
typedef int32_t (*tJtgetnatdecode)(void);
typedef void (*tJtclosenatdecode)(int32_t handle);
typedef int32_t (*tJtLogin)(int32_t handle, tNatDecodelogin* login);
typedef int32_t (*tJtGetSur)(int32_t handle, tScrlinkPort** sources, int32_t* count);
typedef void (*tJtfreeSur)(tScrlinkPort* sources, int32_t bytes);
typedef int32_t (*tJtGetoutPut)(int32_t handle, toutputlinkPort** outputs, int32_t* count);
typedef void (*tJtfreeOut)(toutputlinkPort* outputs, int32_t bytes);
typedef void (*tJtgetSrceenLink)(int32_t handle, int32_t* cells, int32_t* rows, int32_t* cols, int32_t* linkId);
typedef void (*tJtDelSrceenLink)(int32_t handle, int32_t linkId);
typedef int32_t (*tJtcreateSrceenLink)(int32_t handle, int32_t* cells, int32_t rows, int32_t cols);
typedef void (*tJtSetSur)(int32_t handle, int32_t winOrLink, int32_t isLink, int32_t srcId);
typedef void (*tJtAddSur)(int32_t handle, const char* url256, const char* name64, const char* user64,
                          const char* pass64, int32_t port);

/* HCNetSDK-style decoder library (the calls the adapter makes). */
#define DZ_HIK_DEVICEINFO_BYTES 256 /* room for the library's device-info record */
#define DZ_HIK_STREAM_CFG_BYTES 372
#define DZ_HIK_URL_BYTES 240
/* Offsets in the 372-byte stream configuration that the adapter fills. */
#define DZ_HIK_CFG_SIZE_AT 0   /* uint32 dwSize = 372 */
#define DZ_HIK_CFG_MODE_AT 4   /* byStreamMode = 2: URL */
#define DZ_HIK_CFG_ENABLE_AT 8 /* struUrlInfo.byEnable = 1 */
#define DZ_HIK_CFG_URL_AT 12   /* struUrlInfo.strURL, zero-terminated */

typedef int (*tHikInit)(void);
typedef int (*tHikCleanup)(void);
typedef int32_t (*tHikLogin)(const char* ip, uint16_t port, const char* user, const char* pass, void* deviceInfo);
typedef int (*tHikLogout)(int32_t userId);
typedef int (*tHikStartDynamic)(int32_t userId, uint32_t channel, void* streamCfg);
typedef int (*tHikStopDynamic)(int32_t userId, uint32_t channel);

#ifdef __cplusplus
}
#endif

#endif
