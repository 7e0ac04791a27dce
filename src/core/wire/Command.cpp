/*
 * Defines the error-reply builder and the wire codecs of the command and login records.
 */
#include "core/wire/Command.h"

#include "core/wire/CodecImpl.h"

// fdata must take ftype before ftype is overwritten.
tRemoteCtrl makeErrorReply(const tRemoteCtrl& req) {
  tRemoteCtrl r = req;
  r.fdata = req.ftype;
  r.ftype = DVM_ErrorReply;
  return r;
}

DOZIVO_CODEC_IMPL(tRemoteCtrl, F(ftype); F(fsubtype); F(fdevtype); F(fdata); F(fneedback); F(frel); F(fcmdid);
                  F(fcmdguid); F(fDevguid); F(fguid); F(fport); F(fiobase); F(fHwnd))
DOZIVO_CODEC_IMPL(tLoginComu, F(suser); F(spass))

#undef DOZIVO_CODEC_IMPL
#undef F
