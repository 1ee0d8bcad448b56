#pragma once
// An Excel stand-in inside the Win32 test host: an automation object with
// the members the Excel bridge uses (Application, Workbooks, Workbook,
// Worksheets, Worksheet, Range.Value), registered as the active
// "Excel.Application" object and so in the Running Object Table, with each
// workbook's file moniker beside it.

#include <windows.h>

#include <string>
#include <vector>

namespace qv::test {

struct ExcelOptions {
    std::vector<std::wstring> workbooks;  // FullName of each open workbook
    std::vector<std::wstring> sheets;     // sheet names of every workbook
};

// Registers the objects; call on the host's STA thread after CoInitialize.
// Returns false (with a message on standard error) when registration fails.
bool start_excel(const ExcelOptions& options);

// Runs one text command (see host_protocol.h); false for a malformed one.
bool excel_command(const std::wstring& command);

// Revokes every registration (the host is closing).
void stop_excel();

}  // namespace qv::test
