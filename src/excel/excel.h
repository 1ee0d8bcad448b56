#pragma once
// The Excel bridge's public names: the session, its errors and signals, the
// watched-instrument record, the busy/gone tests, the cell conversion and the
// workbook binding helpers.

#include "excel/bridge.h"           // IWYU pragma: export
#include "excel/bridge_common.h"    // IWYU pragma: export
#include "excel/instrument_slot.h"  // IWYU pragma: export
#include "excel/workbooks.h"        // IWYU pragma: export
