#pragma once
// What the console asks of its HTTP library beyond the routes: refusals the
// library makes on its own answer in the console's JSON form, and a request
// that declares no body is served without waiting for one.

#include <httplib.h>

namespace qv::web {

// A status of 400 or more that the library answers with an empty body
// (a malformed request, a body too large, a request line too long, ...)
// gets the body {"detail": <the status's reason phrase>} as JSON. Answers
// that carry a body (the guard's, the routes', the plain-text 500) stay as
// they are.
void answer_library_refusals_in_json(httplib::Server& server);

// HTTP/1.1: a request with neither Content-Length nor Transfer-Encoding has
// no body. The library would instead read until the client closes or its
// read time-out passes, then refuse the request with 400; such a request is
// marked as carrying an empty body. Call from the pre-routing handler, which
// runs before the library reads a body.
void treat_undeclared_body_as_empty(const httplib::Request& req);

}  // namespace qv::web
