// Services whose modules are not part of this build yet. Each line goes away
// when its module lands and App.cpp includes the real header instead.
#pragma once

class tListenServer {};
class TWebServer {};
class tVDTSEnpackM {};
class tSystemStatus {};
