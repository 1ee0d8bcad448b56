#include "source/uia_wrapper_cache.h"

#include "base/files.h"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::source {

namespace fs = std::filesystem;

namespace {

// Whether the entry is a link of any kind, judged without following it: a
// symbolic link, or on Windows any reparse point (symbolic link or
// junction). The Windows toolchain's standard library follows links in
// symlink_status and so cannot tell a link to a folder from the folder.
bool is_link(const fs::path& entry) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(entry.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(entry, ec));
#endif
}

// Deletes a folder with all its content, never following links, and goes on
// past every entry that cannot be deleted: whatever cannot go stays.
// (std::filesystem::remove_all gives up at its first error, and on Windows
// follows links.)
void remove_tree(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
        std::error_code e;
        if (is_link(entry)) {
            fs::remove(entry, e);  // the link itself, never its target
            continue;
        }
        const auto s = fs::symlink_status(entry, e);
        if (e) continue;
        if (fs::is_directory(s))
            remove_tree(entry);
        else
            fs::remove(entry, e);
    }
    fs::remove(folder, ec);
}

}  // namespace

namespace detail {

void clear_gen_directory(const fs::path& folder) {
    std::error_code ec;
    const auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st) || is_link(folder)) return;  // a link to a folder is not emptied either
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);  // listing errors propagate
    for (const auto& entry : entries) {
        if (entry.path().filename() == UIA_WRAPPER_MARKER) continue;
        std::error_code e;
        if (is_link(entry.path())) {
            fs::remove(entry.path(), e);  // a link goes, never its target
            continue;
        }
        const auto s = fs::symlink_status(entry.path(), e);
        if (e) continue;
        if (fs::is_regular_file(s)) {
            fs::remove(entry.path(), e);
        } else if (fs::is_directory(s)) {
            remove_tree(entry.path());  // links inside are removed, not followed
        }
    }
}

}  // namespace detail

fs::path default_uia_wrapper_dir(const Env& env) {
    fs::path base;
    auto local = env.get("LOCALAPPDATA");
    if (local && !local->empty()) {
        base = utf8_path(*local);
    } else {
        base = utf8_path(home_dir(env).value_or("")) / "AppData" / "Local";
    }
    return base / "Quorvale" / UIA_WRAPPER_DIR_NAME;
}

fs::path ensure_uia_wrapper_cache(platform::UiaApi& uia, const Env& env, const std::optional<fs::path>& folder) {
    const fs::path root = folder ? *folder : default_uia_wrapper_dir(env);
    fs::create_directories(root);
    const std::string root_text = path_text(fs::canonical(fs::absolute(root)));
    auto& settings = uia.wrapper_settings();
    settings.output_dir = root_text;
    std::vector<std::string> rebuilt{root_text};
    for (const auto& entry : settings.search_path) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::absolute(utf8_path(entry)), ec);
        std::string text = ec ? entry : path_text(resolved);
        if (text != root_text) rebuilt.push_back(std::move(text));
    }
    settings.search_path = std::move(rebuilt);
    return root;
}

void clear_uia_wrapper_cache(platform::UiaApi& uia, const Env& env) {
    const std::string remembered = uia.wrapper_settings().output_dir;
    if (!remembered.empty()) {
        const fs::path folder = utf8_path(remembered);
        // Only the program's own folder is emptied; other folders on the
        // search path belong to someone else.
        if (folder.filename() == UIA_WRAPPER_DIR_NAME) detail::clear_gen_directory(folder);
    }
    try {
        uia.reset_client();
    } catch (...) {
    }
    if (!remembered.empty()) {
        try {
            ensure_uia_wrapper_cache(uia, env, utf8_path(remembered));
        } catch (...) {
        }
    }
}

}  // namespace qv::source
