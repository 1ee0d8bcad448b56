#pragma once
// The configuration group: Config, ConfigError, mode_presets and the
// messenger, Notepad and VELDRAMOSS constants.

#include "config/loader.h"
