// The format library's exported interface: statuses, the read records, whole-
// file input and output, writing (buffer, path or stream), probing, the
// whole-file and ranged read operations, one-hop migration and column
// patching. Include this rather than the layer headers.
#pragma once

#include "vinlo/src/common/file_io.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/patch/patch_columns.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/ranged_read.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/bloom.h"
#include "vinlo/src/write/file_writer.h"
#include "vinlo/src/write/stage.h"
#include "vinlo/src/write/write_options.h"
