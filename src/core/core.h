#pragma once
// The core group: watcher records, the logger and the trigger rule.

#include "core/logger.h"
#include "core/models.h"
#include "core/trigger.h"
