// The Windows automation backend's bound on releases, against stand-in
// servers in this process that the real COM runtime hands out through the
// Running Object Table. A stand-in answers a call with a cancellation code as
// a hung server's proxy does, and its next Release then waits (as a release
// into a hung server does) until the bound reports that it has run out.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation.h"

namespace qv::platform {
namespace {

constexpr HRESULT kMessageFilterCancelled = static_cast<HRESULT>(0x80010002u);  // RPC_E_CALL_CANCELED
constexpr HRESULT kCoCancelCallCancelled = static_cast<HRESULT>(0x8007071Au);   // RPC_S_CALL_CANCELED
constexpr DISPID kInnerId = 1;
constexpr DISPID kValueId = 2;

// What the bound reported, and a release that waits for a report.
class Reports {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Waits until a report comes in (a few seconds at most, far beyond any
    // short bound): true when one came.
    bool wait_for_one() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t before = lines_.size();
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() > before; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A server object living in this process. It never deletes itself: the
// fixture keeps it until the apartment, and with it every reference the
// runtime held, is gone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class StandIn : public IDispatch {
public:
    explicit StandIn(Reports& reports) : reports_(reports) {}

    // How the stand-in answers; set before the backend reaches it.
    HRESULT refuse_dispatch = S_OK;  // QueryInterface for IDispatch
    HRESULT names_answer = S_OK;     // GetIDsOfNames
    StandIn* inner = nullptr;        // returned as VT_UNKNOWN by the member "Inner"
    // Set when a call was answered with a cancellation: the next Release
    // waits for a report of the bound.
    bool hold_next_release = false;
    // Whether the held release saw a report before it returned.
    bool held_release_seen = false;
    bool held_release_reported = false;

    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
        } else if (riid == IID_IDispatch) {
            if (FAILED(refuse_dispatch)) {
                hold_next_release = true;
                return refuse_dispatch;
            }
            *out = static_cast<IDispatch*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        if (hold_next_release) {
            hold_next_release = false;
            held_release_seen = true;
            held_release_reported = reports_.wait_for_one();
        }
        return static_cast<ULONG>(InterlockedDecrement(&refs_));
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        if (FAILED(names_answer)) {
            hold_next_release = true;
            return names_answer;
        }
        ids[0] = wcscmp(names[0], L"Inner") == 0 ? kInnerId : kValueId;
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (!result) return S_OK;
        if (id == kInnerId && inner) {
            inner->AddRef();
            V_VT(result) = VT_UNKNOWN;
            V_UNKNOWN(result) = static_cast<IUnknown*>(inner);
            return S_OK;
        }
        V_VT(result) = VT_I4;
        V_I4(result) = 42;
        return S_OK;
    }

private:
    Reports& reports_;
    LONG refs_ = 1;
};
#pragma GCC diagnostic pop

// A ProgID of the machine (where the runtime looks them up) naming a class
// whose active object is a stand-in, for as long as this lives.
constexpr char kStandInProgId[] = "Quorvale.StandInServer";
constexpr wchar_t kStandInKey[] = L"Software\\Classes\\Quorvale.StandInServer";
// {5c0e4a52-93d1-4c7b-9a0f-6f2d8e1b7a41}
constexpr CLSID kStandInClsid = {0x5c0e4a52, 0x93d1, 0x4c7b, {0x9a, 0x0f, 0x6f, 0x2d, 0x8e, 0x1b, 0x7a, 0x41}};

class ActiveRegistration {
public:
    explicit ActiveRegistration(IUnknown& object) {
        const wchar_t clsid[] = L"{5c0e4a52-93d1-4c7b-9a0f-6f2d8e1b7a41}";
        const std::wstring key = std::wstring(kStandInKey) + L"\\CLSID";
        keyed_ = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, clsid, sizeof clsid) ==
                 ERROR_SUCCESS;
        registered_ = SUCCEEDED(RegisterActiveObject(&object, kStandInClsid, ACTIVEOBJECT_STRONG, &cookie_));
    }
    ~ActiveRegistration() {
        if (registered_) RevokeActiveObject(cookie_, nullptr);
        if (keyed_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStandInKey);
    }
    ActiveRegistration(const ActiveRegistration&) = delete;
    ActiveRegistration& operator=(const ActiveRegistration&) = delete;
    bool ok() const { return keyed_ && registered_; }

private:
    bool keyed_ = false;
    bool registered_ = false;
    DWORD cookie_ = 0;
};

class AutomationReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        com->initialize_apartment();
        com->set_call_timeout(30.0);  // only the short bound of a stalled server can run out
        com->set_cancel_report([this](const std::string& line) { reports.add(line); });
    }
    void TearDown() override {
        for (auto& [table, cookie] : registrations_) {
            table->Revoke(cookie);
            table->Release();
        }
        com->uninitialize_apartment();
    }

    StandIn& stand_in() { return *stand_ins_.emplace_back(std::make_unique<StandIn>(reports)); }

    // Puts a stand-in into the Running Object Table and reaches it through
    // the backend's walk, as the Excel bridge reaches a workbook.
    std::unique_ptr<RunningObject> registered(StandIn& object) {
        const std::wstring item = L"QuorvaleStandIn" + std::to_wstring(registrations_.size());
        IMoniker* moniker = nullptr;
        EXPECT_EQ(CreateItemMoniker(L"!", item.c_str(), &moniker), S_OK);
        IRunningObjectTable* table = nullptr;
        EXPECT_EQ(GetRunningObjectTable(0, &table), S_OK);
        DWORD cookie = 0;
        EXPECT_TRUE(SUCCEEDED(table->Register(0, static_cast<IUnknown*>(&object), moniker, &cookie)));
        moniker->Release();
        registrations_.emplace_back(table, cookie);

        const std::string name = "!" + std::string(item.begin(), item.end());
        std::vector<std::string> names;
        auto walk = com->running_objects();
        while (auto entry = walk->next()) {
            names.push_back(entry->display_name());
            if (names.back() == name) return entry;
        }
        ADD_FAILURE() << name << " not in " << ::testing::PrintToString(names);
        return nullptr;
    }

    static HRESULT failure_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const ComError& e) {
            return e.hresult();
        }
        ADD_FAILURE() << "no COM error raised";
        return S_OK;
    }

    // The held release saw the short bound of a stalled server run out.
    void expect_short_bound(const StandIn& object, const char* label) {
        EXPECT_TRUE(object.held_release_seen) << label;
        EXPECT_TRUE(object.held_release_reported) << label << ": the release ran without the short bound";
        const auto lines = reports.lines();
        ASSERT_FALSE(lines.empty()) << label;
        EXPECT_NE(lines.back().find(" after=0.1s "), std::string::npos) << label << ": " << lines.back();
    }

    Reports reports;
    std::unique_ptr<Automation> com = make_win32_automation();

private:
    std::vector<std::pair<IRunningObjectTable*, DWORD>> registrations_;
    std::vector<std::unique_ptr<StandIn>> stand_ins_;  // outlive the apartment
};

TEST_F(AutomationReleaseTest, EitherCancellationCodeMarksTheServerStalled) {
    // CoCancelCall's code and the message filter's: after either, releasing
    // the server's objects gets the short bound.
    const struct {
        const char* label;
        HRESULT code;
    } cases[] = {{"CoCancelCall", kCoCancelCallCancelled}, {"message filter", kMessageFilterCancelled}};
    for (const auto& c : cases) {
        StandIn& server = stand_in();
        auto entry = registered(server);
        ASSERT_TRUE(entry);
        DispatchPtr app = entry->object();
        ASSERT_TRUE(app);
        EXPECT_EQ(app->get("Value").as_int(), 42);
        server.names_answer = c.code;
        EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { app->get("Value"); })), static_cast<std::uint32_t>(c.code))
            << c.label;
        app.reset();
        expect_short_bound(server, c.label);
    }
}

TEST_F(AutomationReleaseTest, TheLookedUpObjectIsReleasedUnderTheBound) {
    // The server's IDispatch cannot be had (the call for it was cancelled):
    // the IUnknown the lookup gave is released under the short bound, both
    // from the table walk and from the active object of a ProgID.
    StandIn& server = stand_in();
    auto entry = registered(server);
    ASSERT_TRUE(entry);
    server.refuse_dispatch = kCoCancelCallCancelled;
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { entry->object(); })), 0x8007071Au);
    expect_short_bound(server, "table lookup");

    StandIn& active = stand_in();
    ActiveRegistration registration(active);
    ASSERT_TRUE(registration.ok());
    EXPECT_EQ(com->active_object(kStandInProgId)->get("Value").as_int(), 42);
    active.refuse_dispatch = kCoCancelCallCancelled;
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { com->active_object(kStandInProgId); })), 0x8007071Au);
    expect_short_bound(active, "active object");
}

TEST_F(AutomationReleaseTest, AnObjectLeftInAResultIsReleasedUnderTheBound) {
    // A call answers with an object (VT_UNKNOWN) whose IDispatch cannot be
    // had: the result's reference is released under the short bound.
    StandIn& server = stand_in();
    StandIn& inner = stand_in();
    server.inner = &inner;
    auto entry = registered(server);
    ASSERT_TRUE(entry);
    DispatchPtr app = entry->object();
    ASSERT_TRUE(app);
    inner.refuse_dispatch = kCoCancelCallCancelled;
    EXPECT_EQ(static_cast<std::uint32_t>(failure_of([&] { app->get("Inner"); })), 0x8007071Au);
    expect_short_bound(inner, "result");

    // Once the server answers again, its objects come through.
    inner.refuse_dispatch = S_OK;
    DispatchPtr got = app->get("Inner").as_dispatch();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get("Value").as_int(), 42);
}

}  // namespace
}  // namespace qv::platform
