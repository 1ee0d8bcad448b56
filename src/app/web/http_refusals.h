#pragma once
// What the console asks of its HTTP library beyond the routes: refusals the
// library makes on its own answer in the console's JSON form, a request that
// declares no body is served without waiting for one, and no request body is
// held beyond the console's limit, however it is sent.

#include <httplib.h>

#include <cstddef>

namespace qv::web {

// No request of the console carries more than a profile.
inline constexpr std::size_t MAX_REQUEST_BODY = 1024 * 1024;

// A status of 400 or more that the library answers with an empty body
// (a malformed request, a body too large, a request line too long, ...)
// gets the body {"detail": <the status's reason phrase>} as JSON. Answers
// that carry a body (the guard's, the routes', the plain-text 500) stay as
// they are.
void answer_library_refusals_in_json(httplib::Server& server);

// The same for a refusal that comes about after the error handler has run:
// a static file asked for a range beyond its end is answered 416 with an
// empty body (and the file's content type). Call from the post-routing
// handler.
void answer_late_refusal_in_json(httplib::Response& res);

// HTTP/1.1: a request with neither Content-Length nor Transfer-Encoding has
// no body. The library would instead read until the client closes or its
// read time-out passes, then refuse the request with 400; such a request is
// marked as carrying an empty body. Call from the pre-routing handler, which
// runs before the library reads a body.
void treat_undeclared_body_as_empty(const httplib::Request& req);

// A body the console cannot read: any transfer coding but plain "chunked"
// (one header), whose end the library would only find when the client
// closes or its read time-out passes; and a "PRI" request, whose body the
// library would read whole for no route. Answers 400 {"detail": "Bad
// Request"} at once and returns true; false for any other request. Call from
// the pre-routing handler.
bool refuse_unreadable_body(const httplib::Request& req, httplib::Response& res);

// A route's handler that runs once the request's body is in req.body. The
// library checks its length limit only against a declared Content-Length and
// reads a chunked body whole before an ordinary handler runs; registered
// through this wrapper, the body is read as it comes, and one over
// MAX_REQUEST_BODY is answered 413 in JSON without the handler, the rest of
// it read and dropped (so that a client still sending sees the answer). A
// body that cannot be read is answered with the library's refusal (400, or
// 415 for an unknown content coding). Register every route of a method that
// may carry a body (POST, PUT, PATCH, DELETE) this way, the catch-alls too:
// a request that only an ordinary handler matches is read whole again.
httplib::Server::HandlerWithContentReader reading_body_first(httplib::Server::Handler handler);

}  // namespace qv::web
