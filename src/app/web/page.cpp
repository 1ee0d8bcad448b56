#include "app/web/page.h"

#include "base/json.h"
#include "base/text.h"

namespace qv::web {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string script_json(const Json& value) {
    // The wire form is pure ASCII: U+2028 and U+2029 already come out as
    // \u escapes; what is left to guard are the markup characters.
    std::string text = dump_wire(value);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

const Json* lookup(const Json& context, const std::string& path) {
    const Json* node = &context;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t dot = path.find('.', pos);
        if (dot == std::string::npos) dot = path.size();
        std::string key = path.substr(pos, dot - pos);
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
        pos = dot + 1;
    }
    return node;
}

}  // namespace

std::string render_template(std::string_view source, const Json& context) {
    std::string out;
    out.reserve(source.size() + 1024);
    std::size_t pos = 0;
    while (true) {
        std::size_t open = source.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(source.substr(pos));
            break;
        }
        out.append(source.substr(pos, open - pos));
        std::size_t close = source.find("}}", open + 2);
        if (close == std::string_view::npos) throw TemplateError("unclosed placeholder in template");
        std::string expr = strip(source.substr(open + 2, close - open - 2));
        bool as_json = false;
        if (std::size_t bar = expr.find('|'); bar != std::string::npos) {
            std::string filter = strip(expr.substr(bar + 1));
            if (filter != "json") throw TemplateError("unknown template filter: " + filter);
            as_json = true;
            expr = strip(expr.substr(0, bar));
        }
        const Json* value = lookup(context, expr);
        if (as_json) {
            out += script_json(value ? *value : Json(nullptr));
        } else if (value && !value->is_null()) {
            out += html_escape(value->is_string() ? value->get<std::string>() : to_text(*value));
        }
        pos = close + 2;
    }
    return out;
}

}  // namespace qv::web
