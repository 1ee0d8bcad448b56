#include "platform/com.h"

#include <cstdio>

namespace qv::platform {

std::string com_error_text(ComApi& com, HResult hr) {
    char code[32];
    std::snprintf(code, sizeof code, "HRESULT 0x%08x", static_cast<unsigned>(hr));
    std::string text = code;
    std::string msg = com.hresult_message(hr);
    if (!msg.empty()) text += ": " + msg;
    return text;
}

}  // namespace qv::platform
