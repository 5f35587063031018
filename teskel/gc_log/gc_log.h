#pragma once
// GC log handling for teskel: finding the log and judging the JVM's options (xlog_params.h),
// parsing (log_parser.h), judging what reached the file (log_quality.h) and reading, cutting and
// streaming it into gc_events.jsonl (scraper.h).

#include "teskel/gc_log/log_parser.h"
#include "teskel/gc_log/log_quality.h"
#include "teskel/gc_log/scraper.h"
#include "teskel/gc_log/xlog_params.h"
