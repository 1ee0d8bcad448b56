#include "app/watcher/entry.h"

#include <exception>
#include <optional>

#include "base/files.h"
#include "source/uia_wrapper_cache.h"

namespace qv::app {

namespace {

struct LongOption {
    std::string_view name;
    enum Kind { Help, RunProfile, Serve } kind;
};

constexpr LongOption kLongOptions[] = {
    {"--help", LongOption::Help},
    {"--run-profile", LongOption::RunProfile},
    {"--serve", LongOption::Serve},
};

// The option an argument names: exact, or the one long option it is a
// prefix of. Sets `ambiguous` when several long options start with it.
std::optional<LongOption::Kind> find_option(std::string_view arg, std::string& ambiguous) {
    if (arg == "-h") return LongOption::Help;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
    std::optional<LongOption::Kind> found;
    std::string names;
    int count = 0;
    for (const auto& option : kLongOptions) {
        if (option.name == arg) return option.kind;
        if (option.name.substr(0, arg.size()) == arg) {
            found = option.kind;
            names += (count ? ", " : "") + std::string(option.name);
            ++count;
        }
    }
    if (count > 1) {
        ambiguous = names;
        return std::nullopt;
    }
    return found;
}

}  // namespace

std::string program_name(std::string_view argv0) {
    const auto cut = argv0.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
    return name.empty() ? std::string("quorvale") : std::string(name);
}

std::string usage_line(std::string_view prog) {
    return "usage: " + std::string(prog) + " [-h] [--run-profile] [--serve]";
}

std::string help_text(std::string_view prog) {
    return usage_line(prog) +
           "\n"
           "\n"
           "options:\n"
           "  -h, --help     show this help message and exit\n"
           "  --run-profile\n"
           "  --serve\n";
}

int main_entry(const std::vector<std::string>& args, std::string_view prog, const EntryRoles& roles,
               std::ostream& out, std::ostream& err) {
    bool serve = false;
    bool run_profile = false;
    std::vector<std::string> unrecognized;
    bool options_ended = false;
    for (const auto& arg : args) {
        if (options_ended) {
            unrecognized.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string ambiguous;
        const auto eq = arg.find('=');
        const std::string name = (arg.rfind("--", 0) == 0 && eq != std::string::npos) ? arg.substr(0, eq) : arg;
        const auto kind = find_option(name, ambiguous);
        if (!ambiguous.empty()) {
            err << usage_line(prog) << "\n"
                << prog << ": error: ambiguous option: " << name << " could match " << ambiguous << "\n";
            return 2;
        }
        if (!kind) {
            unrecognized.push_back(arg);
            continue;
        }
        if (name != arg) {  // "--serve=x": these flags take no value
            std::string full;
            for (const auto& option : kLongOptions) {
                if (option.kind == *kind) full = option.name;
            }
            err << usage_line(prog) << "\n"
                << prog << ": error: argument " << full << ": ignored explicit argument '" << arg.substr(eq + 1)
                << "'\n";
            return 2;
        }
        switch (*kind) {
            case LongOption::Help:
                out << help_text(prog);
                out.flush();
                return 0;
            case LongOption::RunProfile: run_profile = true; break;
            case LongOption::Serve: serve = true; break;
        }
    }
    if (!unrecognized.empty()) {
        std::string joined;
        for (const auto& a : unrecognized) joined += (joined.empty() ? "" : " ") + a;
        err << usage_line(prog) << "\n" << prog << ": error: unrecognized arguments: " << joined << "\n";
        return 2;
    }
    if (serve) return roles.serve();
    if (run_profile) return roles.run_profile();
    out << help_text(prog);
    out.flush();
    return 2;
}

namespace {

bool prepare_folder(platform::UiaApi* uia, const Env& env, std::ostream& err) {
    std::filesystem::path folder;
    try {
        folder = source::default_uia_wrapper_dir(env);
        if (uia) {
            source::ensure_uia_wrapper_cache(*uia, env, folder);
            return true;
        }
    } catch (...) {
    }
    try {
        make_dirs(folder);
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return false;
    }
    try {
        if (uia) uia->wrapper_settings().output_dir = path_text(std::filesystem::absolute(folder));
    } catch (...) {
    }
    return true;
}

}  // namespace

bool prepare_wrapper_folder(platform::UiaApi& uia, const Env& env, std::ostream& err) {
    return prepare_folder(&uia, env, err);
}

bool prepare_wrapper_folder(const Env& env, std::ostream& err) { return prepare_folder(nullptr, env, err); }

}  // namespace qv::app
