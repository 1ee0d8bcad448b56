// The trader profile from arbitrary JSON: from_dict, the checks and the
// section merge raise only the product's errors, and a profile that passes
// the full check survives a write and a read unchanged.

#include <cstdlib>

#include "app/records/profile.h"
#include "app/records/profile_store.h"
#include "base/json.h"
#include "fuzz_input.h"

using namespace qv;
using namespace qv::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    auto parts = fuzz::split_parts(data, size, 2);
    Json doc;
    try {
        doc = parse_json(parts[0]);
    } catch (const JsonError&) {
        return 0;
    }
    TraderProfile profile;
    try {
        profile = TraderProfile::from_dict(doc);
    } catch (const Error&) {
        return 0;
    }
    for (const char* section : {"read", "calc", "write", "other"}) {
        try {
            apply_runtime_section(profile, parts[1].empty() ? doc : Json(parts[1]), section);
        } catch (const Error&) {
        }
    }
    try {
        TraderProfile policy = profile;
        policy.validate_policy();
    } catch (const Error&) {
    }
    try {
        profile.validate();
    } catch (const Error&) {
        return 0;
    }
    // A valid profile reads back as itself from its stored form.
    const Json stored = parse_json(dump_state(profile.to_dict()));
    TraderProfile again = TraderProfile::from_dict(stored);
    again.validate();
    // Compared as stored text: a NaN threshold never equals itself as a value.
    if (dump_state(again.to_dict()) != dump_state(profile.to_dict())) std::abort();
    return 0;
}
