#pragma once
// The COM runtime as far as the chat source needs it: joining the calling
// thread to an apartment. (Running Object Table and IDispatch live in
// automation.h.)

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace qv::platform {

using HResult = std::int32_t;

constexpr HResult kS_OK = 0;
constexpr HResult kS_FALSE = 1;
constexpr HResult kRPC_E_CHANGED_MODE = static_cast<HResult>(0x80010106u);
constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);
constexpr HResult kE_NOINTERFACE = static_cast<HResult>(0x80004002u);

constexpr std::uint32_t kCoinitMultithreaded = 0x0;
constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;

// A failed COM call: its HRESULT and a text naming the call and the system's
// message for the code.
class ComError : public RuntimeError {
public:
    ComError(const std::string& message, HResult hr) : RuntimeError(message), hresult_(hr) {}
    HResult hresult() const noexcept { return hresult_; }

private:
    HResult hresult_;
};

class ComApi {
public:
    virtual ~ComApi() = default;
    // CoInitializeEx(nullptr, flags) on the calling thread; the HRESULT as is.
    virtual HResult co_initialize_ex(std::uint32_t flags) = 0;
    // CoUninitialize on the calling thread: balances one co_initialize_ex
    // that answered S_OK or S_FALSE there.
    virtual void co_uninitialize() = 0;
    // The system's message text for an HRESULT (may be empty).
    virtual std::string hresult_message(HResult hr) = 0;
};

// "HRESULT 0x80004005: <system message>" — the text of a COM error (code in
// lower-case hexadecimal, as the Excel bridge searches error texts for it).
std::string com_error_text(ComApi& com, HResult hr);

}  // namespace qv::platform
