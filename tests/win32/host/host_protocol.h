#pragma once
// What the Win32 test host and the tests that drive it agree on.

namespace qv::test {

// WM_COPYDATA commands (dwData) sent to the chat room window; the payload is
// UTF-16 text without a terminator.
constexpr unsigned long kCmdAppendChat = 1;
constexpr unsigned long kCmdSetChat = 2;
constexpr unsigned long kCmdSetNotepad = 3;
// The Excel stand-in (started with --excel FULLNAME, repeatable, and
// --sheets A,B,...). Commands, words split by blanks; <ref> is Sheet!A1 and
// <book> the workbook's 1-based position:
//   num <book> <ref> <number>        set a number
//   text <book> <ref> <text...>      set a text
//   error <book> <ref> <number>      make an error cell (2007 is #DIV/0!)
//   clear <book> <ref>               empty a cell
//   link <book> <ref> <from-ref> <mul> <add>
//                                    <ref> = <from-ref> * mul + add whenever
//                                    <from-ref> is written (the "recalculation")
//   calcstate <value> <reads>        CalculationState reads <value> for the
//                                    next <reads> reads (-1: until changed), then 0
//   busy <n>                         turn the next n calls away (RPC_E_CALL_REJECTED)
//   hang <ms>                        the next call answers only after <ms>
//                                    milliseconds, serving nothing meanwhile
//   quit                             revoke the registrations and disconnect
//                                    every object handed out
constexpr unsigned long kCmdExcel = 4;
// Answer the command at once, then serve no message for the given number of
// milliseconds (decimal text): a hung messenger.
constexpr unsigned long kCmdHang = 5;
// The chat pane's next EM_GETTEXTRANGE waits the given number of
// milliseconds (decimal text) before it runs, then writes through the
// range's pointer as usual: a messenger that answers after our wait ended.
constexpr unsigned long kCmdSlowRange = 6;
// Query: how many late EM_GETTEXTRANGE found their range's memory freed
// (the host then skips the write; Wine may swallow the fault it would be).
constexpr unsigned long kCmdFreedRanges = 9;
// Queries (the answer is the command's result): the scan code of the last
// key-down of a virtual key (decimal text) in the Notepad edit or the chat
// input box, plus one (0: none seen); the last mouse button pressed there
// since the previous such query (kButtonNone, kButtonLeft, kButtonRight).
constexpr unsigned long kCmdLastKeyScan = 7;
constexpr unsigned long kCmdLastButton = 8;
constexpr long kButtonNone = 1;
constexpr long kButtonLeft = 2;
constexpr long kButtonRight = 3;

constexpr wchar_t kChatRoomClass[] = L"QvHostChatRoom";
constexpr wchar_t kChatPaneClass[] = L"TJvRichEdit";
constexpr wchar_t kNotepadClass[] = L"Notepad";
constexpr wchar_t kNotepadTitle[] = L"메모장";
constexpr wchar_t kDefaultChatTitle[] = L"26-5 호가방";
constexpr wchar_t kExcelWindowClass[] = L"XLMAIN";

}  // namespace qv::test
