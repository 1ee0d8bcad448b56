#include "app/records/policy.h"

#include "base/text.h"

namespace qv::app {

namespace {

const Json& member(const Json& data, const char* key) {
    static const Json null_value = nullptr;
    if (!data.is_object()) return null_value;
    auto it = data.find(key);
    return it == data.end() ? null_value : *it;
}

long long int_form(const Json& value, long long when_empty) { return truthy(value) ? to_int(value) : when_empty; }

// Name and template: only absent or null give the empty text.
std::string stripped_text(const Json& value) { return value.is_null() ? std::string() : strip(to_text(value)); }

// Two values are equal when they have the same type and are equal.
bool same_value(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    return a == b;
}

}  // namespace

Json policy_payload(const Json& profile) {
    Json out = Json::object();
    out["profile_version"] = int_form(member(profile, "profile_version"), 0);
    out["profile_schema_version"] = int_form(member(profile, "profile_schema_version"), PROFILE_SCHEMA_VERSION);
    out["profile_name"] = stripped_text(member(profile, "profile_name"));
    out["mode"] = int_form(member(profile, "mode"), 0);
    std::string after = lower(strip(detail::text_or_empty(member(profile, "sent_after"))));
    out["sent_after"] = after == "exit" ? std::string("one-shot") : after;
    const Json& decision_value = member(profile, "decision");
    std::string decision = lower(strip(truthy(decision_value) ? to_text(decision_value) : std::string("level")));
    out["decision"] = (decision == "level" || decision == "excel") ? decision : std::string("level");
    out["message_template"] = stripped_text(member(profile, "message_template"));
    return out;
}

Json policy_payload(const TraderProfile& profile) { return policy_payload(profile.to_dict()); }

bool policy_fields_equal(const Json& a, const Json& b) {
    Json pa = policy_payload(a);
    Json pb = policy_payload(b);
    for (const char* key : POLICY_KEYS) {
        if (!same_value(pa[key], pb[key])) return false;
    }
    return true;
}

bool policy_fields_equal(const TraderProfile& a, const TraderProfile& b) {
    return policy_fields_equal(a.to_dict(), b.to_dict());
}

Json& apply_mode_window_titles(Json& data, const Json& prev_mode) {
    long long mode = int_form(member(data, "mode"), 0);
    bool changed = prev_mode.is_null() || to_int(prev_mode) != mode;
    if (mode == 3) {
        data["dezav_chat_title"] = VELDRAMOSS_CHAT_TITLE;
        data["send_chat_title"] = NOTEPAD_CHAT_TITLE;
    } else if (mode == 2) {
        data["send_chat_title"] = NOTEPAD_CHAT_TITLE;
        if (changed) data["dezav_chat_title"] = DEFAULT_DEZAV_CHAT_TITLE;
    } else if (mode == 1) {
        if (changed) {
            data["dezav_chat_title"] = DEFAULT_DEZAV_CHAT_TITLE;
            data["send_chat_title"] = DEFAULT_DEZAV_CHAT_TITLE;
        }
    }
    return data;
}

Json prefs_snapshot(const Json& profile) {
    Json out = policy_payload(profile);
    for (const char* key : RUNTIME_KEYS) out[key] = member(profile, key);
    return out;
}

Json prefs_snapshot(const TraderProfile& profile) { return prefs_snapshot(profile.to_dict()); }

}  // namespace qv::app
