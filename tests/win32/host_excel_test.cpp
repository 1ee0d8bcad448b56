// The Excel stand-in of the test host answers another process the way the
// bridge expects Excel to: found as the active "Excel.Application" object and
// in the Running Object Table, members called by name, a write recalculating
// a linked cell, busy and gone codes.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include "win32/host_process.h"

namespace {

struct ComApartment {
    ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComApartment() { CoUninitialize(); }
};

// A late-bound call; returns the HRESULT and fills out.
HRESULT invoke(IDispatch* obj, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* out) {
    DISPID id = 0;
    auto* n = const_cast<LPOLESTR>(name);
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    VariantInit(out);
    EXCEPINFO info{};
    hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, out, &info, nullptr);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    return hr;
}

VARIANT text_arg(const wchar_t* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

VARIANT int_arg(long i) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = i;
    return v;
}

IDispatch* get_object(IDispatch* obj, const wchar_t* name, std::vector<VARIANT> args = {}) {
    VARIANT out;
    const HRESULT hr = invoke(obj, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, &out);
    for (auto& a : args) VariantClear(&a);
    EXPECT_EQ(hr, S_OK) << name;
    EXPECT_EQ(out.vt, VT_DISPATCH) << name;
    return SUCCEEDED(hr) && out.vt == VT_DISPATCH ? out.pdispVal : nullptr;
}

TEST(Win32ExcelHost, ReachedFromAnotherProcess) {
    ComApartment apartment;
    qv::test::HostProcess host(qv::test::HostOptions{qv::test::kDefaultChatTitle, {L"C:\\desk\\호가.xlsx"}, L"Main,P&L"});
    host.excel("link 1 P&L!C5 Main!B5 -100 350");

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Excel.Application", &clsid), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(GetActiveObject(clsid, nullptr, &unknown), S_OK);
    IDispatch* app = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&app)), S_OK);
    unknown->Release();

    // The Running Object Table lists the application under Excel's class id.
    IRunningObjectTable* rot = nullptr;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(rot->EnumRunning(&monikers), S_OK);
    IBindCtx* ctx = nullptr;
    ASSERT_EQ(CreateBindCtx(0, &ctx), S_OK);
    bool listed = false;
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        LPOLESTR name = nullptr;
        if (SUCCEEDED(m->GetDisplayName(ctx, nullptr, &name))) {
            listed |= std::wstring(name).find(L"{00024500-0000-0000-C000-000000000046}") != std::wstring::npos;
            CoTaskMemFree(name);
        }
        m->Release();
    }
    ctx->Release();
    monikers->Release();
    rot->Release();
    EXPECT_TRUE(listed);

    VARIANT v;
    ASSERT_EQ(invoke(app, L"Hwnd", DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_NE(v.lVal, 0);

    IDispatch* book = get_object(app, L"Workbooks", {int_arg(1)});
    ASSERT_NE(book, nullptr);
    ASSERT_EQ(invoke(book, L"FullName", DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(std::wstring(v.bstrVal), L"C:\\desk\\호가.xlsx");
    VariantClear(&v);

    IDispatch* main = get_object(book, L"Worksheets", {text_arg(L"Main")});
    IDispatch* pnl = get_object(book, L"Worksheets", {text_arg(L"P&L")});
    ASSERT_NE(main, nullptr);
    ASSERT_NE(pnl, nullptr);
    EXPECT_EQ(invoke(book, L"Worksheets", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {text_arg(L"nope")}, &v),
              DISP_E_BADINDEX);

    IDispatch* input = get_object(main, L"Range", {text_arg(L"B5")});
    IDispatch* output = get_object(pnl, L"Range", {text_arg(L"C5")});
    VARIANT yield;
    yield.vt = VT_R8;
    yield.dblVal = 3.25;
    ASSERT_EQ(invoke(input, L"Value", DISPATCH_PROPERTYPUT, {yield}, &v), S_OK);
    ASSERT_EQ(invoke(output, L"Value", DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.vt, VT_R8);
    EXPECT_DOUBLE_EQ(v.dblVal, 3.25 * -100 + 350);

    host.excel("error 1 P&L!C5 2007");
    ASSERT_EQ(invoke(output, L"Value", DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v.vt, VT_ERROR);
    EXPECT_EQ(static_cast<unsigned long>(v.scode), 0x800A07D7ul);

    host.excel("busy 1");
    EXPECT_EQ(invoke(output, L"Value", DISPATCH_PROPERTYGET, {}, &v), RPC_E_CALL_REJECTED);
    EXPECT_EQ(invoke(output, L"Value", DISPATCH_PROPERTYGET, {}, &v), S_OK);

    // Once Excel has gone, a call on a held object fails with a code that
    // means so: Windows says disconnected, Wine an unknown interface.
    host.excel("quit");
    const HRESULT gone = invoke(output, L"Value", DISPATCH_PROPERTYGET, {}, &v);
    EXPECT_TRUE(gone == RPC_E_DISCONNECTED || gone == static_cast<HRESULT>(0x800706B5u)) << std::hex << gone;
    EXPECT_EQ(GetActiveObject(clsid, nullptr, &unknown), MK_E_UNAVAILABLE);

    for (IDispatch* d : {input, output, main, pnl, book, app}) d->Release();
}

}  // namespace
