/*
 * Defines wire codecs for the replay records. Each F lists a field in codec order, and both helper
 * macros are undefined at the end so they stay local here.
 */
#include "core/wire/ReplayRecords.h"

#include "core/wire/CodecImpl.h"

DOZIVO_CODEC_IMPL(tPLAYNETQRY, F(bt); F(et))
DOZIVO_CODEC_IMPL(tVDPlayFileinfox, F(res); F(fguid); F(sFileName); F(struStartTime); F(struStopTime); F(dwFileSize);
                  F(dwFileIndex); F(fport))
DOZIVO_CODEC_IMPL(tVDFileFlag, F(fFrameNum); F(fFramePos); F(fendtime); F(fbegintime); F(fRcdPoint); F(fport); F(fguid);
                  F(fsize); F(fVDflag))
DOZIVO_CODEC_IMPL(tVDPlayFileinfo, F(fVDFileFlag); F(fdisk); F(fother); F(ffileindx); F(fRcdPointtime))

#undef DOZIVO_CODEC_IMPL
#undef F
