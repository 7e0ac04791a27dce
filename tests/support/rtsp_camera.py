#!/usr/bin/python3
"""A camera for the pull tests: GStreamer's RTSP server serving a raw H.264
or H.265 file from tests/data, once per session (--loop: again and
again), on a loopback port.

  rtsp_camera.py --port P --file F [--codec h264|h265] [--user U --password W]
                 [--digest] [--path /cam] [--loop]

With --user the mount asks for Basic (or, with --digest, Digest)
authentication. Prints "ready <port>" once it listens.
"""

import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--codec", choices=["h264", "h265"], default="h264")
    ap.add_argument("--path", default="/cam")
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    ap.add_argument("--digest", action="store_true")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--loop", action="store_true", help="send the file again and again")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    parse = "h264parse" if a.codec == "h264" else "h265parse"
    pay = "rtph264pay" if a.codec == "h264" else "rtph265pay"
    caps = "video/x-h264" if a.codec == "h264" else "video/x-h265"
    # The file is sent as it is (no re-encoding); config-interval=-1 repeats
    # the parameter sets in band before every key frame.
    launch = (
        f"( {'multifilesrc loop=true' if a.loop else 'filesrc'} location={a.file} ! {parse} ! {caps},framerate={a.fps}/1 ! "
        f"{pay} name=pay0 pt=96 config-interval=-1 )"
    )
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(False)

    if a.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        if a.digest:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(a.user, a.password, token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            basic = GstRtspServer.RTSPAuth.make_basic(a.user, a.password)
            auth.add_basic(basic, token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("viewer", "media.factory.access", True)
        perms.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory(a.path, factory)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        return 1
    print(f"ready {a.port}", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
