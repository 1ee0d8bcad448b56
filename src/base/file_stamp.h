#pragma once
// What a file looks like from outside, without opening it, and a value read
// from files that is kept while they look the same: a reader polling a file
// that rarely changes pays one stat, not a read and a parse.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Present or not, its kind, identity, size and time stamps.
struct FileStamp {
    bool exists = false;
    unsigned long long kind = 0, device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    // The last change lies far enough in the past that another change in
    // the same tick of the file system's clock cannot follow unseen.
    bool settled = true;

    bool operator==(const FileStamp& other) const {
        return exists == other.exists && kind == other.kind && device == other.device && inode == other.inode &&
               size == other.size && modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
};

FileStamp stamp_of(const std::filesystem::path& path);

// A value read from files, kept while their stamps (and any other key) stay
// the same and had settled when it was read. A read that throws keeps nothing.
template <typename T>
class Stamped {
public:
    const T& get(const std::vector<std::filesystem::path>& files, const std::string& key,
                 const std::function<T()>& read) {
        std::vector<FileStamp> stamps;
        stamps.reserve(files.size());
        bool settled = true;
        for (const auto& f : files) {
            stamps.push_back(stamp_of(f));
            settled = settled && stamps.back().settled;
        }
        if (value_ && trusted_ && stamps == stamps_ && key == key_) return *value_;
        try {
            T fresh = read();  // last() still gives the value kept so far
            value_ = std::move(fresh);
        } catch (...) {
            value_.reset();
            throw;
        }
        stamps_ = std::move(stamps);
        key_ = key;
        trusted_ = settled;
        return *value_;
    }

    // The value the last get returned (or hold gave), if it kept one. A read
    // may take it over.
    const T* last() const { return value_ ? &*value_ : nullptr; }
    T* last() { return value_ ? &*value_ : nullptr; }

    // Keeps a value known to match the files now (what this process just
    // wrote to them); the next get still reads, and its read can take this
    // value over when the files prove to hold it.
    void hold(T value) {
        value_ = std::move(value);
        stamps_.clear();
        trusted_ = false;
    }

    // The next get reads again.
    void forget() { value_.reset(); }

private:
    std::optional<T> value_;
    std::vector<FileStamp> stamps_;
    std::string key_;
    bool trusted_ = false;
};

}  // namespace qv
