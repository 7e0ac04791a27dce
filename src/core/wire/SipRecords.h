// SIP side of the framed protocol: the VDID to SIP-ID mapping entry and the
// SIP PTZ command words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

// One 40-byte wire entry of the SIP-ID mapping; DealNatVDIDTOSIPID sends one per mapping row after
// an int32 count.
struct tVDIDtoSipIDComu {
  // Filled by copying 20 bytes of the row's SIP id field; nothing here adds a terminator.
  char fsipID[20] = {};
  // Device GUID of the channel, left default-constructed when the channel is not found.
  tGUID fguid;
  // Channel index as getRDNatDevPort reports it; 0 when the channel is not found.
  int32_t fport = 0;
  static constexpr size_t kSize = 40;
};
// The asserts pin the layout: 16 GUID bytes sit between the id and the port.
static_assert(sizeof(tVDIDtoSipIDComu) == 40 && offsetof(tVDIDtoSipIDComu, fguid) == 20 &&
              offsetof(tVDIDtoSipIDComu, fport) == 36);

// ---------------------------------------------------------------------------
// SIP PTZ command words
// ---------------------------------------------------------------------------

inline constexpr uint16_t SIPPTZCMDUP = 0x0402;
inline constexpr uint16_t SIPPTZCMDDOWN = 0x0404;
inline constexpr uint16_t SIPPTZCMDRIGHT = 0x0502;
inline constexpr uint16_t SIPPTZCMDLEFT = 0x0504;
inline constexpr uint16_t SIPPTZCMDLIGHTADD = 0x0103;
inline constexpr uint16_t SIPPTZCMDLIGHTDEC = 0x0102;
inline constexpr uint16_t SIPPTZCMDBRUSH = 0x0A01;
inline constexpr uint16_t SIPPTZCMDFOUCSADD = 0x0202;
inline constexpr uint16_t SIPPTZCMDFOUCSDEC = 0x0204;
inline constexpr uint16_t SIPPTZCMDLARGEADD = 0x0302;
inline constexpr uint16_t SIPPTZCMDLARGEDEC = 0x0304;
inline constexpr uint16_t SIPPTZCMDUPSTOP = 0x0401;
inline constexpr uint16_t SIPPTZCMDDOWNSTOP = 0x0403;
inline constexpr uint16_t SIPPTZCMDRIGHTSTOP = 0x0501;
inline constexpr uint16_t SIPPTZCMDLEFTSTOP = 0x0503;
inline constexpr uint16_t SIPPTZCMDLIGHTADDSTOP = 0x0104;
inline constexpr uint16_t SIPPTZCMDLIGHTDECSTOP = 0x0101;
// Because the two names share one value, a switch cannot list both as case labels.
inline constexpr uint16_t SIPPTZCMDBRUSHSTOP = 0x0A01;  // same word as SIPPTZCMDBRUSH
inline constexpr uint16_t SIPPTZCMDFOUCSADDSTOP = 0x0201;
inline constexpr uint16_t SIPPTZCMDFOUCSDECSTOP = 0x0203;
inline constexpr uint16_t SIPPTZCMDLARGEADDSTOP = 0x0301;
inline constexpr uint16_t SIPPTZCMDLARGEDECSTOP = 0x0303;
inline constexpr uint16_t SIPPTZCMDSTOPALL = 0x0901;

DOZIVO_WIRE_CODEC(tVDIDtoSipIDComu)
