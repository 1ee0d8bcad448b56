#pragma once
// A file deleted and written again under its old name, as users and their
// tools may do to the audit trail: on ext4 the new file usually gets the
// inode of the one just deleted, since a new file takes the lowest free
// inode of its group. Tests that need the reuse fill the free inodes below
// the file's with empty files first, and skip where the file system gave
// another inode all the same.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"

namespace qv::testing {

inline unsigned long long inode_of(const std::filesystem::path& path) {
    return FileReader(path).identity().index;
}

// Removes path so that the next new file in its folder is likely to get its
// inode: empty files "filler-<n>" (left in place) take the free inodes below it.
inline void remove_for_inode_reuse(const std::filesystem::path& path) {
    const unsigned long long target = inode_of(path);
    int n = 0;
    for (int made = 0; made < 512; ++made) {
        std::filesystem::path filler;
        do {
            filler = path.parent_path() / ("filler-" + std::to_string(n++));
        } while (std::filesystem::exists(filler));
        std::ofstream(filler, std::ios::binary).close();
        if (inode_of(filler) > target) break;
    }
    std::filesystem::remove(path);
}

}  // namespace qv::testing
