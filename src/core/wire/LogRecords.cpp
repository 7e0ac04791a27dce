/*
 * Holds the display texts of the log codes and the wire codecs of the log record and log query.
 */
#include "core/wire/LogRecords.h"

#include "core/wire/CodecImpl.h"

// Entries follow the lg* code order; lgEnd indexes the empty last entry.
const std::array<const char*, cnLogCodes> tsyslgcodeinfo = {
    "程序启动",
    "程序退出",
    "外部报警触发",
    "外部报警退出",
    "启动录像",
    "停止录像",
    "移动侦测报警停止",
    "视频丢失报警停止",
    "视频遮挡报警停止",
    "移动侦测报警",
    "视频丢失报警",
    "视频遮挡报警",
    "掉线",
    "上线",
    "断线重连",
    "实时视频开始",
    "实时视频停止",
    "视频回放开始",
    "视频回放停止",
    "",
};

DOZIVO_CODEC_IMPL(tVDDevRecord, F(fID); F(fguid); F(ftime); F(fdevtype); F(fport); F(fctrltype); F(flogtype); F(fdata))
DOZIVO_CODEC_IMPL(tsearchlog, F(fbt); F(fet); F(fdevtype); F(flogtype); F(fguid); F(fport); F(flogcount))

#undef DOZIVO_CODEC_IMPL
#undef F
