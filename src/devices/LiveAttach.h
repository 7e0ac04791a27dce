// A live viewer that comes by VDID (a browser's socket or HLS producer):
// attached to the channel's stream as a DVM_VedioOut of a station would be.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class tDeviceMan;
class tLiveViewerConn;

// False when there is no such channel (man null: none). Must not wait.
bool attachLiveViewer(tDeviceMan* man, const std::string& vdid, uint8_t stream,
                      std::shared_ptr<tLiveViewerConn> viewer);
