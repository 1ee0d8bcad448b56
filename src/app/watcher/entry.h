#pragma once
// The program's start: the per-user folder of the UI Automation wrapper
// cache, then the command line, which chooses one of the two roles:
//   --serve        the local web console (wins when both flags are given)
//   --run-profile  the watcher
// Without either flag the help goes to standard output and the result is 2.
// The role's result becomes the process exit code.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "platform/uia.h"

namespace qv::app {

// The roles, each run only when its flag is chosen.
struct EntryRoles {
    std::function<int()> serve;
    std::function<int()> run_profile;
};

// The program's file name as the help shows it (the last part of argv[0]).
std::string program_name(std::string_view argv0);

// "usage: <prog> [-h] [--run-profile] [--serve]"
std::string usage_line(std::string_view prog);

// The usage line, a blank line and the list of options.
std::string help_text(std::string_view prog);

// Parses args (without the program name) and runs the chosen role.
// "-h"/"--help" prints the help on out and gives 0; an unrecognised argument
// prints the usage and the error on err and gives 2; no flag prints the help
// on out and gives 2. Long options may be shortened to any unambiguous prefix.
int main_entry(const std::vector<std::string>& args, std::string_view prog, const EntryRoles& roles,
               std::ostream& out, std::ostream& err);

// The start-up step before the command line: sets up the wrapper folder
// (LOCALAPPDATA, or the home folder's AppData\Local, then Quorvale and the
// wrapper subfolder) as the UI Automation layer's output folder. When that
// fails, the folder alone is created; when even that fails, the error goes
// to err and the result is false (the program must end with exit code 1).
bool prepare_wrapper_folder(platform::UiaApi& uia, const Env& env, std::ostream& err);
// The same step when the UI Automation layer could not be loaded (the
// desktop did not open): the folder alone is created.
bool prepare_wrapper_folder(const Env& env, std::ostream& err);

}  // namespace qv::app
