#include "app/web/http_refusals.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"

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

void set_refusal(httplib::Response& res, int status) {
    Json body = Json::object();
    body["detail"] = reason_phrase(status);
    res.status = status;
    res.headers.erase("Content-Type");
    res.set_content(body.dump(), "application/json");
}

}  // namespace

void answer_library_refusals_in_json(httplib::Server& server) {
    httplib::Server::HandlerWithResponse handler = [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        set_refusal(res, res.status);
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(std::move(handler));
}

void answer_late_refusal_in_json(httplib::Response& res) {
    if (res.status < 400 || !res.body.empty()) return;
    set_refusal(res, res.status);
    // The length the library has already set was that of the empty body.
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(res.body.size()));
}

void treat_undeclared_body_as_empty(const httplib::Request& req) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
    // The library hands the handler a const view of its own, non-const
    // request object.
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
}

bool refuse_unreadable_body(const httplib::Request& req, httplib::Response& res) {
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    const bool unreadable =
        codings > 1 || (codings == 1 && !ascii_iequals(req.get_header_value("Transfer-Encoding"), "chunked"));
    if (!unreadable && req.method != "PRI") return false;
    set_refusal(res, 400);
    return true;
}

httplib::Server::HandlerWithContentReader reading_body_first(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        std::string body;
        bool too_large = false;
        // Past the limit the rest is still read, and dropped.
        auto take = [&](const char* data, std::size_t size) {
            if (too_large) return true;
            if (size > MAX_REQUEST_BODY - body.size()) {
                too_large = true;
                std::string().swap(body);
                return true;
            }
            body.append(data, size);
            return true;
        };
        bool read = false;
        if (req.is_multipart_form_data()) {
            // No route takes form data: the parts only count towards the
            // limit, and the route sees an empty body.
            std::size_t seen = 0;
            read = reader([](const httplib::MultipartFormData&) { return true; },
                          [&](const char*, std::size_t size) {
                              seen += size;
                              too_large = too_large || seen > MAX_REQUEST_BODY;
                              return true;
                          });
        } else {
            read = reader(take);
        }
        if (too_large) {
            set_refusal(res, 413);
            return;
        }
        if (!read) {
            // The library has set its status (400, or 415 for an unknown
            // content coding).
            set_refusal(res, res.status >= 400 ? res.status : 400);
            return;
        }
        const_cast<httplib::Request&>(req).body = std::move(body);
        handler(req, res);
    };
}

}  // namespace qv::web
