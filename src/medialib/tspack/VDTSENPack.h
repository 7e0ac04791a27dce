/* Entry points of the TS packer library (libVDTSENPack.so), C calling
 * convention. One instance packs the frames of one output, one frame at a
 * time; different instances may be used on different threads at once.
 *
 * VDTSENPackInit:   new instance, 0 when none could be made.
 * VDTSENPack:       packs one H.264 Annex-B frame (with its start code) of
 *                   the given frame type into transport-stream bytes. *out
 *                   points into the instance's own buffer and stays valid
 *                   until the next call with the same instance; *outLen 0
 *                   means nothing to send (audio, stream heads).
 * VDTSENPackUnInit: frees the instance; unknown values are ignored. */
#ifndef VDTSENPACK_H
#define VDTSENPACK_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VDTSENPACK_API __attribute__((visibility("default")))

VDTSENPACK_API uint32_t VDTSENPackInit(void);
VDTSENPACK_API bool VDTSENPack(uint32_t obj, const uint8_t* in, int32_t inLen, int32_t frameType, uint8_t** out,
                               int32_t* outLen);
VDTSENPACK_API void VDTSENPackUnInit(uint32_t obj);

typedef uint32_t (*tVDTSENPackInitFn)(void);
typedef bool (*tVDTSENPackFn)(uint32_t, const uint8_t*, int32_t, int32_t, uint8_t**, int32_t*);
typedef void (*tVDTSENPackUnInitFn)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif
