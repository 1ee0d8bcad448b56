#pragma once
// The chat source package: the readers, the line record, the fingerprint,
// the reader factory and the quote parser.

#include "source/common.h"
#include "core/quote_parser.h"
#include "source/reader.h"
#include "source/reader_dezav.h"
#include "source/reader_uia.h"
