#include "app/web/http_refusals.h"

#include <string>
#include <utility>

#include "base/json.h"

namespace qv::web {

namespace {

// The reason phrases of the statuses the library answers on its own.
const char* reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return status < 500 ? "Bad Request" : "Internal Server Error";
    }
}

}  // namespace

void answer_library_refusals_in_json(httplib::Server& server) {
    httplib::Server::HandlerWithResponse handler = [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Json body = Json::object();
        body["detail"] = reason_phrase(res.status);
        res.set_content(body.dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(std::move(handler));
}

void treat_undeclared_body_as_empty(const httplib::Request& req) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
    // The library hands the handler a const view of its own, non-const
    // request object.
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
}

}  // namespace qv::web
