/*
 * Generates the wire encoders and decoders of the device parameter block and of every record
 * nested in it. Each record's fields are listed once and located by struct offset, so a nested
 * record recurses through its own codec.
 */
#include "core/wire/DeviceParams.h"

#include "core/wire/CodecImpl.h"

// A field left out of a list is never touched: encode leaves its bytes zero and decode leaves its
// default.
DOZIVO_CODEC_IMPL(tonvifvdPro, F(fprotoke); F(fEntoke); F(fSurtoke); F(fEnname); F(fVdRul); F(fEncoding); F(fWidth);
                  F(fHeight); F(fQuality); F(fFrameRateLimit); F(fEncodingInterval); F(fBitrateLimit); F(fGovLength);
                  F(fGovLengthRange); F(fRfesolutions); F(fQualityRange); F(fFrameRateRange); F(fEncodingIntervalRange))
DOZIVO_CODEC_IMPL(tonvifDev, F(fproname); F(fdevname); F(fdevver); F(fdevsri); F(byAlarmInNum); F(byAlarmOutNum);
                  F(byComIONum); F(byVideoChanNum); F(byDecodeChanNum); F(byDiskChanNum); F(byVdPal))
DOZIVO_CODEC_IMPL(tonvifnet, F(fHttped); F(fRtsped); F(fHttp); F(fRtsp); F(fgate))
DOZIVO_CODEC_IMPL(tAlarmRay, F(enable); F(Level); F(fweekSchTime))
DOZIVO_CODEC_IMPL(tAlarmRayx, F(MotionRay); F(LostRay); F(blindRay); F(fbyDetected))
DOZIVO_CODEC_IMPL(tVdOSD, F(frect); F(bShow); F(bBackground))
DOZIVO_CODEC_IMPL(tonvifparam, F(fmastvdPro); F(fsubvdPro); F(fonvifDev); F(fonvifnet); F(fweekSchTime); F(fAlarmRayx);
                  F(fTimeOSD); F(fChannelOSD); F(fVdimageParam); F(fponvifService))

#undef DOZIVO_CODEC_IMPL
#undef F
