#include "sources/CamCheck.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "sources/RtspClientText.h"

namespace dozivo::sources {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
struct tCheck : std::enable_shared_from_this<tCheck> {
  tCheck(asio::io_context& io, std::function<void(bool, const std::string&)> d)
      : strand(asio::make_strand(io)), resolver(strand), sock(strand), timer(strand), done(std::move(d)) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  asio::streambuf in{512};  // one status line is all that is read
  std::string request;
  std::function<void(bool, const std::string&)> done;

  void finish(bool ok, const std::string& why) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    error_code ec;
    timer.cancel();
    resolver.cancel();
    sock.close(ec);
    d(ok, why);
  }
};
}  // namespace

void rtspAnswers(asio::io_context& io, const std::string& url, std::chrono::milliseconds timeout,
                 std::function<void(bool ok, const std::string& why)> done) {
  auto c = std::make_shared<tCheck>(io, std::move(done));
  const auto u = parseRtspUrl(url);
  asio::post(c->strand, [c, u, timeout] {
    if (!u) {
      c->finish(false, "the URL is not rtsp://host[:port]/path");
      return;
    }
    c->request = "OPTIONS " + u->text() + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Dozivo\r\n\r\n";
    c->timer.expires_after(timeout);
    c->timer.async_wait([c](const error_code& ec) {
      if (!ec) c->finish(false, "no answer");
    });
    c->resolver.async_resolve(
        u->host, std::to_string(u->port), [c](const error_code& ec, const tcp::resolver::results_type& r) {
          if (ec) {
            c->finish(false, "cannot resolve the host: " + ec.message());
            return;
          }
          asio::async_connect(c->sock, r, [c](const error_code& ec2, const tcp::endpoint&) {
            if (ec2) {
              c->finish(false, "connect: " + ec2.message());
              return;
            }
            asio::async_write(c->sock, asio::buffer(c->request), [c](const error_code& ec3, size_t) {
              if (ec3) {
                c->finish(false, "send: " + ec3.message());
                return;
              }
              asio::async_read_until(c->sock, c->in, "\r\n", [c](const error_code& ec4, size_t n) {
                if (ec4) {
                  c->finish(false, "no answer: " + ec4.message());
                  return;
                }
                const auto* p = static_cast<const char*>(c->in.data().data());
                const std::string line(p, std::min<size_t>(n, 64));
                if (line.starts_with("RTSP/1.0 "))
                  c->finish(true, {});
                else
                  c->finish(false, "the answer is not RTSP");
              });
            });
          });
        });
  });
}

}  // namespace dozivo::sources
