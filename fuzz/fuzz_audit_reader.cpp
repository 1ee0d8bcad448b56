// The audit trail reader, the cursor and the KPI history on an arbitrary
// trail file: nothing but the records that parse is delivered, and no
// damaged line makes the trail unreadable.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/records/audit.h"
#include "app/records/kpi.h"
#include "core/logger.h"
#include "fuzz_input.h"

using namespace qv;
using namespace qv::app;
namespace fs = std::filesystem;

namespace {

const fs::path& trail_path() {
    static const fs::path path = [] {
        core::set_console_stream(new std::ostringstream);  // keep the skipped-line notes quiet
        fs::path dir = fs::temp_directory_path() / ("qv-fuzz-audit-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / "audit.jsonl";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    auto parts = fuzz::split_parts(data, size, 2);
    const fs::path& path = trail_path();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << parts[1];
    }
    std::size_t all = 0;
    try {
        AuditRead read = read_audit(std::nullopt, path);
        all = read.records.size();
        for (const Json& record : read.records) {
            if (!record.is_object()) std::abort();
        }
        AuditRead after = read_audit(parts[0], path);
        if (after.records.size() > all) std::abort();
        if (!read.records.empty()) {
            const Json& first = read.records.front();
            auto id = first.find("event_id");
            if (id != first.end() && id->is_string()) {
                if (!read_audit(id->get<std::string>(), path).cursor_found) std::abort();
            }
        }
        Json rows = list_kpi_history(path);
        if (!rows.is_array() || rows.size() > all) std::abort();
    } catch (const OSError&) {
    }
    return 0;
}
