#pragma once
// What several route groups of the console share: the JSON answer, the
// refusal, the reading of request bodies and of the saved profile, and the
// click-point fields of a request. (The shared profile guards and the
// settings trail are members of ConsoleApp, defined in route_support.cpp.)

#include <optional>
#include <string>

#include "app/records/machine.h"
#include "app/records/profile.h"
#include "app/web/app.h"
#include "base/value.h"

namespace qv::web::detail {

void send_json(httplib::Response& res, int status, const Json& body);

// Throws RouteRefusal: answered 400 {"detail": message}.
[[noreturn]] void refuse(const std::string& message);

// A field's value as text: null and absent as the empty text.
std::string text_of(const Json& value);

std::string member_text(const Json& object, const char* key);

// The request's body as a JSON object: not JSON at all throws (500); any
// other value is refused with "Profile required".
Json read_body_object(const httplib::Request& req);

// The saved profile, or nullopt with the reason when it is missing, invalid
// or not readable as JSON. The file itself is never touched.
struct SavedProfile {
    std::optional<app::TraderProfile> profile;
    std::string error;
};

SavedProfile load_saved_profile();

bool has_coords(const Json& data);

// Sets the click-point ratios the request holds and validates the record.
void apply_coords(app::MachineCalibration& machine, const Json& data);

}  // namespace qv::web::detail
