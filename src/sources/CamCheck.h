// The light check of an idle camera (nobody watches, nothing pulled): does
// its RTSP server answer? One OPTIONS without credentials; any RTSP status
// line counts as an answer (401 too: the camera is there, the pull logs in).
//
// Threads: everything runs on a strand of the io_context given; done runs
// there once, within about `timeout`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace dozivo::sources {

void rtspAnswers(boost::asio::io_context& io, const std::string& url, std::chrono::milliseconds timeout,
                 std::function<void(bool ok, const std::string& why)> done);

}  // namespace dozivo::sources
