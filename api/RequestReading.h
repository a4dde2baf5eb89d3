// How the server reads one request, apart from its sockets, so that the fuzz
// target reads bytes exactly as a connection does: the parser's limits, the
// checks beyond HTTP's grammar, the status a failed read is refused with, and
// the request as the handlers see it.
#pragma once

#include "api/Http.h"
#include "api/HttpServer.h"

#include <boost/beast/http.hpp>

namespace smsdp::api {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A fresh parser for the next request, bounded by `limits`.
void limitParser(RequestParser& parser, const ServerLimits& limits);

// What a request's header breaks beyond the grammar Beast checks (RFC 9112
// 3.2: an HTTP/1.1 request has exactly one Host); null when nothing.
const char* headerProblem(const boost::beast::http::request_header<>& header);

struct Refusal {
    int status;           // 400, 408, 413 or 431
    const char* code;     // the JSON body's "error"
    const char* message;  // its "message"
};
// The answer to a read that failed with `ec`; nothing when the client ended
// or reset the connection (no one to answer).
std::optional<Refusal> refusalFor(const boost::system::error_code& ec);

// The request as the handlers see it (its body moved out of the parser's);
// a HEAD is a GET to them, whose answer the server sends without its body.
HttpRequest handlerRequest(boost::beast::http::request<boost::beast::http::string_body>& message);

// {"error": code, "message": message}
QByteArray errorBody(const char* code, const char* message);

}  // namespace smsdp::api
