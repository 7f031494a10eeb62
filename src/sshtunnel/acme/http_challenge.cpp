/*
 * Puts the ACME http-01 answers in front of an HTTP handler. The handler made by WithHttp01Answers
 * shares one constant Answering among its requests; serve() looks the token up in the manager and,
 * without an answer, passes the request on with the response still untouched.
 */
#include "sshtunnel/acme/http_challenge.h"

#include "log/logger.h"

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct Answering {
  std::shared_ptr<Manager> manager;
  http::EdgeHandler next;
};

asio::awaitable<void> serve(std::shared_ptr<const Answering> a, http::ResponseWriter& w, http::IncomingRequest& r) {
  const auto& h = r.Header();
  const bool read = h.method() == bhttp::verb::get || h.method() == bhttp::verb::head;
  const std::string_view token = read ? Http01Token(h.target()) : std::string_view();
  std::optional<std::string> answer;
  if (!token.empty()) answer = a->manager->Http01Answer(token);
  if (!answer) {
    co_await a->next(w, r);
    co_return;
  }
  logging::debug("ACME http-01 challenge answered", {{"host", std::string_view(h[bhttp::field::host])}});
  // Closing afterwards keeps the unread body bytes from being taken for the next request.
  if (r.HasBody()) w.CloseAfter();  // the body is never read
  w.Header().result(bhttp::status::ok);
  w.Header().set(bhttp::field::content_type, "application/octet-stream");
  w.Header().set(bhttp::field::cache_control, "no-store");
  (void)co_await w.WriteWhole(*answer);
}

}  // namespace

std::string_view Http01Token(std::string_view target) {
  if (!target.starts_with(kHttp01Prefix)) return {};
  target.remove_prefix(kHttp01Prefix.size());
  // base64url characters only: no query, no further path
  for (char c : target) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // One other character refuses the whole target: a token followed by "?x=1" gives "", not the
    // part before it.
    if (!ok) return {};
  }
  // A view into the caller's target, valid only as long as that text.
  return target;
}

http::EdgeHandler WithHttp01Answers(std::shared_ptr<Manager> manager, http::EdgeHandler next) {
  auto a = std::make_shared<const Answering>(Answering{std::move(manager), std::move(next)});
  return [a](http::ResponseWriter& w, http::IncomingRequest& r) { return serve(a, w, r); };
}

}  // namespace sshtunnel::acme
