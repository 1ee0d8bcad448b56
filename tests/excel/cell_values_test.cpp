// Error classification, Excel error values and cell-value conversion.

#include <cmath>
#include <limits>

#include "excel_fixture.h"

namespace qv::excel::testing {
namespace {

using platform::AutomationError;
using platform::ErrorCode;

TEST(ExcelErrorKinds, SignalsAreNotBridgeFailures) {
    // A handler of bridge failures must not swallow a stop or a slow quote.
    auto caught_as_bridge_error = [](auto&& raise) {
        try {
            raise();
        } catch (const ExcelBridgeError&) {
            return true;
        } catch (const Error&) {
            return false;
        }
        return false;
    };
    EXPECT_FALSE(caught_as_bridge_error([] { throw StopRequested("Stop flag set"); }));
    EXPECT_FALSE(caught_as_bridge_error([] { throw QuoteTooSlow(); }));
    EXPECT_TRUE(caught_as_bridge_error([] { throw ExcelDisconnected("x"); }));
    EXPECT_STREQ(QuoteTooSlow().what(), "");
    ExcelBridgeError e("x");
    EXPECT_NE(dynamic_cast<RuntimeError*>(&e), nullptr);
}

TEST(ExcelErrorKinds, ComErrorTextCarriesCodesInLowerHex) {
    AutomationError busy(-2147418111, "Call was rejected by callee.");
    EXPECT_EQ(std::string(busy.what()), "Call was rejected by callee. (0x80010001)");
    AutomationError inside(-2147352567, "Exception occurred.", "Unable to get the Range property", 0x800A03EC,
                           "Microsoft Excel");
    EXPECT_EQ(std::string(inside.what()),
              "Exception occurred. (0x80020009): Microsoft Excel: Unable to get the Range property (0x800a03ec)");
    EXPECT_EQ(inside.hresult(), -2147352567);
}

struct Classified {
    const char* label;
    std::function<void()> raise;
    bool busy;
    bool gone;
};

TEST(ExcelErrorKinds, BusyAndGoneClassification) {
    const std::vector<Classified> cases = {
        {"call rejected", [] { throw errs::call_rejected(); }, true, false},
        {"retry later", [] { throw errs::retry_later(); }, true, false},
        {"busy code, unsigned form", [] { throw platform::ComError("x", static_cast<platform::HResult>(0x80010001u)); },
         true, false},
        {"server unavailable", [] { throw errs::server_unavailable(); }, false, true},
        {"disconnected", [] { throw errs::object_disconnected(); }, false, true},
        {"no object", [] { throw AutomationError(-2147221021, "x"); }, false, true},
        {"0x800401e4", [] { throw AutomationError(2147746276LL, "x"); }, false, true},
        {"invalid interface, Korean text", [] { throw errs::unknown_interface_ko(); }, false, true},
        {"hung call cancelled", [] { throw errs::call_canceled(); }, false, true},
        {"hung call cancelled by CoCancelCall",
         [] { throw AutomationError(0x8007071ALL, "The remote procedure call was cancelled."); }, false, true},
        {"Korean needle, other code", [] { throw AutomationError(1, errs::unknown_interface_ko().what()); }, false,
         true},
        {"needle in capitals, no code", [] { throw RuntimeError("The RPC SERVER IS UNAVAILABLE now"); }, false, true},
        {"own not-open message", [] { throw ExcelBridgeError("Workbook 'x' IS NOT OPEN IN EXCEL"); }, false, true},
        {"disconnected type, any text", [] { throw ExcelDisconnected("whatever"); }, false, true},
        {"other code", [] { throw errs::invalid_index(); }, false, false},
        {"busy code only spelled in text", [] { throw RuntimeError("0x80010001 call rejected"); }, false, false},
        {"no values", [] { throw QuoteTooSlow(); }, false, false},
        {"excel exception", [] { throw errs::excel_exception("Unable to set the Value property"); }, false, false},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.label;
        } catch (const std::exception& e) {
            EXPECT_EQ(is_excel_busy(e), c.busy) << c.label;
            EXPECT_EQ(is_excel_gone(e), c.gone) << c.label;
        }
    }
}

TEST(ExcelErrorKinds, CodeSetsHoldSignedAndUnsignedForms) {
    for (long long code : {-2147417846LL, -2147418111LL, 2147549450LL, 2147549185LL})
        EXPECT_TRUE(detail::in_busy_hresults(code)) << code;
    for (long long code : {-2147023174LL, -2147023179LL, -2147417848LL, -2147221020LL, -2147221021LL, 2147944122LL,
                           2147944117LL, 2147549448LL, 2147746276LL, 2147746275LL, -2147418110LL,
                           2147549186LL, -2147023078LL, 2147944218LL})
        EXPECT_TRUE(detail::in_gone_hresults(code)) << code;
    EXPECT_FALSE(detail::in_gone_hresults(-2147221019LL));
    EXPECT_FALSE(detail::in_busy_hresults(0));
}

TEST(ExcelCellValues, ErrorNames) {
    struct Case {
        Variant value;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {Variant(-2146826246LL), "#N/A"},
        {Variant(-2146826246.0), "#N/A"},
        {Variant(ErrorCode{-2146826281}), "#DIV/0!"},
        {Variant(-2146826288LL), "#NULL!"},
        {Variant(-2146826259LL), "#NAME?"},
        {Variant(2148141050LL), std::nullopt},  // unsigned form is no key
        {Variant(-2146826246.5), std::nullopt},
        {Variant(true), std::nullopt},
        {Variant(false), std::nullopt},
        {Variant(), std::nullopt},
        {Variant("N/A"), std::nullopt},
        {Variant("  #n/a "), "#N/A"},
        {Variant("# N/A"), "#N/A"},
        {Variant("#NA"), "#N/A"},
        {Variant("#ref!"), "#REF!"},
        {Variant(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Variant(std::numeric_limits<double>::infinity()), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(excel_cv_error_name(cases[i].value), cases[i].name) << "case " << i;
}

TEST(ExcelCellValues, ConversionToNumber) {
    struct Case {
        Variant value;
        double expected;
    };
    const std::vector<Case> ok = {
        {Variant("1,234.5"), 1234.5}, {Variant(" 7 "), 7.0},     {Variant(0), 0.0},
        {Variant(12), 12.0},          {Variant(-3.25), -3.25},   {Variant("1e3"), 1000.0},
        {Variant("-0.5"), -0.5},      {Variant(platform::CurrencyValue{125000}), 12.5},
    };
    for (const auto& c : ok) EXPECT_EQ(to_float(c.value), c.expected) << value_repr(c.value);
    EXPECT_TRUE(std::isinf(to_float(Variant("inf"))));
    EXPECT_TRUE(std::isnan(to_float(Variant("nan"))));
}

TEST(ExcelCellValues, ConversionMessages) {
    struct Case {
        Variant value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Variant(-2146826281LL), "Excel cell is #DIV/0!"},
        {Variant(ErrorCode{-2146826246}), "Excel cell is #N/A"},
        // An error value of a newer Excel (#GETTING_DATA) is no number either.
        {Variant(ErrorCode{-2146826245}), "Excel cell is error -2146826245"},
        {Variant("#n/a"), "Excel cell is #N/A"},
        {Variant(), "Excel cell value is empty/None"},
        {Variant(true), "Unexpected boolean cell value: True"},
        {Variant(false), "Unexpected boolean cell value: False"},
        {Variant(""), "Excel cell value is blank"},
        {Variant("   "), "Excel cell value is blank"},
        {Variant(" ,, "), "Excel cell value is blank"},
        {Variant(", ,"), "Cannot convert Excel value to float: ', ,'"},  // the inner blank stays
        {Variant("abc"), "Cannot convert Excel value to float: 'abc'"},
        {Variant(" 1,2x "), "Cannot convert Excel value to float: ' 1,2x '"},
        {Variant("it's"), "Cannot convert Excel value to float: \"it's\""},
        {Variant("0x10"), "Cannot convert Excel value to float: '0x10'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of<ExcelBridgeError>([&] { to_float(c.value); }), c.message) << value_repr(c.value);
    try {
        to_float(Variant("abc"));
    } catch (const ExcelBridgeError& e) {
        EXPECT_TRUE(e.cause()) << "the parse failure is the cause";
    }
}

TEST(ExcelCellValues, TryFloatAbsorbsOnlyValueFailures) {
    EXPECT_EQ(detail::try_float(Variant()), std::nullopt);
    EXPECT_EQ(detail::try_float(Variant(-2146826246LL)), std::nullopt);
    EXPECT_EQ(detail::try_float(Variant(ErrorCode{-2146826243})), std::nullopt);
    EXPECT_EQ(detail::try_float(Variant("x1")), std::nullopt);
    EXPECT_EQ(detail::try_float(Variant("2.5")), 2.5);
}

class ExcelCalculationMode : public ExcelFixture {};

TEST_F(ExcelCalculationMode, AcceptsOnlyAutomatic) {
    auto app_obj = excel.active_object("Excel.Application");
    EXPECT_NO_THROW(assert_calculation_automatic(*app_obj));
    app.calculation = -4135;
    EXPECT_EQ(message_of<ExcelBridgeError>([&] { assert_calculation_automatic(*app_obj); }),
              "Excel Calculation must be Automatic (preflight), got -4135");
    excel.fail("Application.Calculation", errs::call_rejected());
    EXPECT_EQ(message_of<ExcelBridgeError>([&] { assert_calculation_automatic(*app_obj); }),
              "Failed to read Excel Calculation mode: Call was rejected by callee. (0x80010001)");
}

}  // namespace
}  // namespace qv::excel::testing
