/*
 * Defines the codec of the SIP mapping entry, field by field.
 */
#include "core/wire/SipRecords.h"

#include "core/wire/CodecImpl.h"

DOZIVO_CODEC_IMPL(tVDIDtoSipIDComu, F(fsipID); F(fguid); F(fport))

#undef DOZIVO_CODEC_IMPL
#undef F
