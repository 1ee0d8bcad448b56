// The Windows child-process service asked about processes it did not start.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"

namespace qv::platform {
namespace {

// A process that ended with exit code 259, the value of STILL_ACTIVE, is
// ended all the same: no executable is reported for it.
TEST(Win32ChildProcess, AProcessThatExitedWith259IsNotRunning) {
    auto api = make_system_child_process_api();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring command = L"cmd.exe /c exit 259";
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    ASSERT_EQ(code, 259u);
    // Our handle keeps the ended process's id from being reused meanwhile.
    EXPECT_EQ(api->process_executable(pi.dwProcessId), std::nullopt);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // A running one is still named.
    EXPECT_NE(api->process_executable(GetCurrentProcessId()), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
