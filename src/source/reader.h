#pragma once
// The reader factory: a watcher configuration chooses its chat source.

#include <memory>

#include "config/config.h"
#include "platform/platform.h"
#include "source/common.h"

namespace qv::source {

// Modes 1 and 2: the messenger reader (title and process name); mode 3: the
// UI Automation reader (title only). Any other mode: SourceReaderError
// "Unsupported MODE: <mode>". The reader is not yet bound to a window.
std::unique_ptr<BaseSourceReader> create_source_reader(const config::Config& cfg,
                                                       const platform::Platform& platform);

}  // namespace qv::source
