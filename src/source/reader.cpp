#include "source/reader.h"

#include <string>

#include "source/reader_dezav.h"
#include "source/reader_uia.h"

namespace qv::source {

std::unique_ptr<BaseSourceReader> create_source_reader(const config::Config& cfg,
                                                       const platform::Platform& platform) {
    if (cfg.mode == 1 || cfg.mode == 2)
        return std::make_unique<DezavSourceReader>(cfg.source_window_title, cfg.source_process_name,
                                                   platform.window, platform.process);
    if (cfg.mode == 3) {
        prepare_uia_reader(platform);
        return std::make_unique<UiaSourceReader>(cfg.source_window_title, platform);
    }
    throw SourceReaderError("Unsupported MODE: " + std::to_string(cfg.mode));
}

}  // namespace qv::source
