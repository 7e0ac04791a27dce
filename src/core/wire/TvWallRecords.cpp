/*
 * Defines wire codecs for the TV-wall records, each F naming a field in codec order. The helper
 * macros are undefined at the end of this file.
 */
#include "core/wire/TvWallRecords.h"

#include "core/wire/CodecImpl.h"

DOZIVO_CODEC_IMPL(tRDScense, F(fid); F(fname); F(fdiv); F(fport); F(fRDScenseDetil); F(fenable))
DOZIVO_CODEC_IMPL(tRDScenseDetil, F(fid); F(fScenceid); F(fdivid); F(fguid); F(fport); F(fnode))
DOZIVO_CODEC_IMPL(tTVWALLScense, F(fid); F(fname))
DOZIVO_CODEC_IMPL(tTVWall, F(frow); F(frol); F(flinkId); F(frowlink); F(frollink); F(flinks); F(fScreenlinkOut);
                  F(fVideoRectS))

#undef DOZIVO_CODEC_IMPL
#undef F
