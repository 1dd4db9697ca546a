// Fixed limits of the embedded SQL engine. Those of the storage layer are
// mostly part of the on-disk layout and so of every data directory already
// written; changing one changes the file format. Messages quote some of the
// others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vok::sql {

// --- Table schemas (t.struct) ---

// Fields per table: the schema file and every per-field mask are sized
// for this many.
inline constexpr uint32_t kMaxFields = 64;
// Bytes of a table or field name slot, terminator included.
inline constexpr size_t kNameSlotBytes = 32;
// The longest table or field name that fits its slot with a terminator.
inline constexpr size_t kMaxNameBytes = kNameSlotBytes - 1;
// Largest row image: 64 LONGTEXT fields of 4 MiB and 4 MiB more.
inline constexpr uint32_t kMaxRowSize = 0x10400000;
// t.struct header: name slot, row size (u32), field count (u32).
inline constexpr size_t kSchemaHeaderBytes = 40;
// One field record in t.struct as written today.
inline constexpr size_t kFieldRecordBytes = 48;
// One field record as older versions wrote it (no precision and scale).
inline constexpr size_t kLegacyFieldRecordBytes = 44;
// A t.struct larger than this was not written by any version; it is
// refused before it is read into memory.
inline constexpr size_t kMaxSchemaFileBytes = 65536;
// Bit 31 of a field's size word marks an AUTO_SNOWFLAKE column; the size
// itself lives in bits 0..30.
inline constexpr uint32_t kAutoSnowflakeBit = 0x80000000u;
inline constexpr uint32_t kFieldSizeMask = 0x7FFFFFFFu;

// --- Column types ---

// A type name in a column definition, parenthesised part included.
inline constexpr size_t kMaxTypeNameBytes = 47;
// STRING(n) holds n bytes plus a terminator; n is a 16-bit quantity.
inline constexpr uint32_t kMaxStringLength = 65535;
// STRING without a length: 512 bytes of text plus a terminator.
inline constexpr uint32_t kDefaultStringSize = 513;
// TEXT and LONGTEXT slots in the row image, terminator included.
inline constexpr uint32_t kTextSize = 65536;
inline constexpr uint32_t kLongTextSize = 4194304;
// DATE "%Y-%m-%d", TIME "%H:%M:%S", DATETIME "%Y-%m-%d %H:%M:%S", each
// with a terminator and some slack for what older versions wrote.
inline constexpr uint32_t kDateSize = 11;
inline constexpr uint32_t kTimeSize = 16;
inline constexpr uint32_t kDateTimeSize = 20;
// DECIMAL is a double: 18 significant digits is the most it can carry and
// 9 decimals the most the rounding keeps exact.
inline constexpr int kMaxDecimalPrecision = 18;
inline constexpr int kMaxDecimalScale = 9;
inline constexpr int kDefaultDecimalPrecision = 10;
inline constexpr int kDefaultDecimalScale = 0;
// Scaled values beyond this are not rounded: they no longer have
// fractional digits a double could round.
inline constexpr double kDecimalRoundingLimit = 9e15;
// Decimal values beyond this (or not finite) are stored as 0.
inline constexpr double kDecimalValueLimit = 1e308;

// --- Paths ---

// A table file path longer than this is treated as empty (its open fails).
inline constexpr size_t kMaxPathBytes = 65535;
// "table_field" of an index file name (composite fields make it long).
inline constexpr size_t kMaxIndexNameBytes = 65;
// Fulltext file names cut the table and the field name to this each.
inline constexpr size_t kMaxFulltextPartBytes = 33;

// --- Data files (t.data, t.lob, t.off, t.wal) ---

// Versioned t.data header: "WVD1" then the format number (u32).
inline constexpr size_t kDataHeaderBytes = 8;
// Every var record starts with its byte count (u32).
inline constexpr size_t kRecordCountBytes = 4;
// TEXT and LONGTEXT values longer than this go to t.lob.
inline constexpr size_t kInlineTextMax = 256;
// A var-v2 long-text reference: marker (u32), offset (u64), length (u32).
inline constexpr size_t kLobReferenceBytes = 16;
// One t.off entry per row id: offset, stamp, deleted flag, padding.
inline constexpr size_t kOffEntryBytes = 24;
// One t.wal journal record, hash included.
inline constexpr size_t kWalRecordBytes = 40;
// Bytes of a journal record covered by its hash.
inline constexpr size_t kWalHashedBytes = 32;

// --- Defaults file (t.defaults) ---

// Longest line read; longer lines are skipped.
inline constexpr size_t kMaxDefaultsLineBytes = 1023;
// A default clause and a comment as stored.
inline constexpr size_t kMaxDefaultClauseBytes = 127;
inline constexpr size_t kMaxCommentBytes = 255;
// A t.defaults larger than this cannot come from 64 fields; it is refused
// before it is read into memory.
inline constexpr size_t kMaxDefaultsFileBytes = 1048576;

// --- Attribute sidecar (t.attr) ---

inline constexpr size_t kAttrHeaderBytes = 40;
inline constexpr size_t kAttrEntryBytes = 16;
// Every record starts with the row's position in t.data (u64).
inline constexpr uint32_t kAttrPositionBytes = 8;
// Records are 8-byte aligned and small enough to scan many per read.
inline constexpr uint32_t kMinAttrRecordBytes = 8;
inline constexpr uint32_t kMaxAttrRecordBytes = 8192;
// Short texts (32 bytes and a terminator) are copied into the sidecar;
// longer ones are not worth it.
inline constexpr uint32_t kMaxAttrTextField = 32;
inline constexpr uint32_t kAttrTextWidth = 33;

// --- Settings and the engine log ---

// Longest line read from the env file; longer lines are skipped.
inline constexpr size_t kMaxEnvLineBytes = 511;
// An env file larger than this is not read at all.
inline constexpr size_t kMaxEnvFileBytes = 1048576;
// The pipe name of the network server, as the system allows it.
inline constexpr size_t kMaxPipeNameBytes = 255;
// The engine log checks its size at most this often ...
inline constexpr int64_t kLogCheckIntervalMs = 2000;
// ... and after a failed rotation waits this long before trying again.
inline constexpr int64_t kLogRotateRetryMs = 60000;
// One formatted engine log message; longer ones are cut.
inline constexpr size_t kMaxLogMessageBytes = 4096;

// --- Snowflake ids ---

inline constexpr int kSnowflakeSequenceBits = 12;
inline constexpr int kSnowflakeNodeBits = 10;
inline constexpr int kSnowflakeTimeShift = kSnowflakeSequenceBits + kSnowflakeNodeBits;
// Bits 22..62 hold the milliseconds, so ids stay positive.
inline constexpr int kSnowflakeTimeBits = 41;
inline constexpr int64_t kMaxSnowflakeNodeId = (1 << kSnowflakeNodeBits) - 1;

// --- Sessions and the script builtins ---

// A user name as sessions and handles keep it, without its terminator.
inline constexpr size_t kMaxUserBytes = 63;
// A current database name as sessions and handles keep it.
inline constexpr size_t kMaxDatabaseBytes = 127;
// The engine's last error text, terminator included.
inline constexpr size_t kErrorTextBytes = 256;

// --- The dispatcher ---

// A single statement longer than this is refused before it is parsed:
// statements carry row values inline, and this bounds what one may hold.
inline constexpr size_t kMaxStatementBytes = 12582912;
// The read-only test looks at no more than this much of a batch.
inline constexpr size_t kReadOnlyScanBytes = 65536;
// Breadcrumb lines are written at most this often, unless marked urgent.
inline constexpr int64_t kBreadcrumbIntervalMs = 1500;
// The statement text kept in the dirty flag and in engine log lines.
inline constexpr size_t kDirtyFlagSqlBytes = 160;
inline constexpr size_t kLoggedSqlBytes = 512;
// SET: names, values and the answer's list are cut to these.
inline constexpr size_t kSetNameBytes = 95;
inline constexpr size_t kSetValueBytes = 191;
inline constexpr size_t kSetAnswerListBytes = 511;
inline constexpr size_t kSafeUpdatesValueBytes = 15;

// --- Accounts ---

// Accounts read from users.conf; later lines are ignored.
inline constexpr size_t kMaxAccounts = 32;
// Lines of admin.conf and users.conf longer than this are cut.
inline constexpr size_t kAccountLineBytes = 255;
// Neither file holds more than a few dozen such lines; a larger one is
// not read.
inline constexpr size_t kMaxAccountFileBytes = 65536;
// An append-only marker is one byte; a larger one is not read.
inline constexpr size_t kMaxMarkerFileBytes = 4096;

// --- CREATE TABLE ---

// Items of a definition list, and its length in bytes.
inline constexpr size_t kMaxDefinitionItems = 131;
inline constexpr size_t kMaxDefinitionBytes = 65535;
// A DEFAULT value is stored cut to this many bytes.
inline constexpr size_t kStoredDefaultValueBytes = 100;
// Indexes declared inside a definition list.
inline constexpr size_t kMaxInlineIndexes = 128;

// --- SELECT ---

// A table name and the first ORDER BY column as the statement may write
// them, and the whole ORDER BY text.
inline constexpr size_t kMaxSelectTableBytes = 127;
inline constexpr size_t kMaxOrderColumnBytes = 31;
inline constexpr size_t kMaxOrderTextBytes = 511;
// Columns of a multi-column ORDER BY, and the longest name one may give
// before the message says so.
inline constexpr size_t kMaxOrderColumns = 4;
inline constexpr size_t kMaxOrderNameBytes = 159;
// Aggregate items and plain items of one select list.
inline constexpr size_t kMaxSelectItems = 64;
// A field name inside an aggregate call.
inline constexpr size_t kMaxAggregateFieldBytes = 31;
// The planner probes every usable "=" of the WHERE with this many
// candidates and reads the rows of the best one only when it has fewer
// than kWhereIndexCap; a key held by more rows is cheaper to scan for.
inline constexpr size_t kWhereIndexProbeCap = 64;
inline constexpr size_t kWhereIndexCap = 1024;
// ORDER BY with LIMIT keeps offset + count rows in a heap while that is
// at most this many; a larger window sorts like a query without LIMIT.
inline constexpr int64_t kMaxStreamSortRows = 1048576;
// Memory the sort of a query without LIMIT may hold before it spills
// sorted runs to files (QXDB_ORDER_SORT_MEM_MB).
inline constexpr int64_t kDefaultOrderSortMemMb = 8;
inline constexpr int64_t kMaxOrderSortMemMb = 65536;
// Runs merged in one pass of the external sort; more runs are merged in
// passes.
inline constexpr size_t kSortMergeFanIn = 64;
// The read buffer of each run being merged.
inline constexpr size_t kSortRunBufferBytes = 65536;
// DISTINCT keeps the hashes it has seen in a table of this many slots at
// first.
inline constexpr size_t kDistinctInitialSlots = 1024;
// Text tables are sent in pieces of about this size.
inline constexpr size_t kSelectSendChunkBytes = 65536;
// A value of the boxed aggregate table is cut to this many bytes.
inline constexpr size_t kAggregateCellBytes = 18;
// Column names of GROUP BY results as the collector keeps them.
inline constexpr size_t kGroupColumnNameBytes = 32;
// GROUP BY: the bytes of one group's key and the number of groups.
inline constexpr size_t kMaxGroupKeyBytes = 4259840;
inline constexpr size_t kMaxGroups = 100000;

// --- INSERT, UPDATE and their value expressions ---

// The arithmetic form of a SET value: "name + number", each part at most
// this long; its result is written as a whole number up to this size.
inline constexpr size_t kMaxArithmeticWordBytes = 63;
inline constexpr size_t kMaxArithmeticNumberBytes = 63;
inline constexpr double kArithmeticWholeLimit = 9e14;
// A number read from text: longer than any double's text (a DECIMAL near
// 1e308 with 9 decimals is about 320 bytes), so nothing readable is cut.
inline constexpr size_t kMaxNumberTextBytes = 400;
// What a value expression may give for a BIGINT value.
inline constexpr size_t kMaxBigIntExpressionBytes = 32;
// Quoted numbers are unquoted only up to these lengths of their content.
inline constexpr size_t kMaxQuotedIntBytes = 95;
inline constexpr size_t kMaxQuotedFloatBytes = 96;
inline constexpr size_t kMaxQuotedDoubleBytes = 192;
inline constexpr size_t kMaxQuotedBigIntBytes = 96;
inline constexpr size_t kMaxQuotedDecimalBytes = 288;
// A table name after INSERT INTO / REPLACE INTO.
inline constexpr size_t kMaxInsertTableBytes = 127;
// The statement text an engine log line of UPDATE and DELETE quotes.
inline constexpr size_t kLoggedFullTableSqlBytes = 160;
// SET assignments name fields of at most this many bytes.
inline constexpr size_t kMaxSetFieldNameBytes = 31;

// --- WHERE clauses ---

// Nodes of one clause: conditions, arithmetic terms and every IN value.
// Clauses are typed by people and planners test them row by row; this
// keeps every tree small enough to walk per row without a second thought.
inline constexpr size_t kMaxWhereNodes = 64;
// Nested NOT and parentheses around a predicate (the outermost predicate
// is at depth 1). It also bounds the parser's recursion.
inline constexpr int kMaxWhereDepth = 8;
// Values of one IN list.
inline constexpr size_t kMaxWhereInValues = 32;
// Arguments of a function call, as the scalar functions take them.
inline constexpr size_t kMaxWhereFunctionArgs = 6;
// A field name in a clause: longer names cannot be fields.
inline constexpr size_t kMaxWhereFieldNameBytes = kMaxNameBytes;
// The flat form: OR-ed groups of AND-ed comparisons, small enough for
// scans and the planner to test without walking the tree.
inline constexpr size_t kMaxFlatGroups = 4;
inline constexpr size_t kMaxFlatComparisons = 4;
// The text after a leftover token that the engine log shows.
inline constexpr size_t kWhereLogContextBytes = 64;

// --- Secondary indexes ---

// One segment entry: key (32), text hash (u64), row id (u64), RowStamp
// (u64), tombstone flag (1). Segment files are these entries, sorted by
// key and row id, without a header.
inline constexpr size_t kIndexEntryBytes = 57;
// A composite key is the first half of each field's key.
inline constexpr size_t kCompositeKeyPartBytes = 16;
// The manifest: magic, version, next segment id, segment count (u32
// each), then the segment ids.
inline constexpr size_t kIndexManifestHeaderBytes = 16;
inline constexpr uint32_t kIndexManifestVersion = 3;
// A manifest listing more segments than this was not written by the
// engine (compaction keeps the list short); it is refused unread.
inline constexpr uint32_t kMaxIndexSegments = 1u << 20;
// Indexed fields of one table whose changes are recorded per row.
inline constexpr size_t kMaxIndexedFields = 64;
// Candidate caps: a unique check reads candidates this many at a time;
// planning probes and where-index reads stop at these.
inline constexpr size_t kUniqueCheckCap = 8;
inline constexpr size_t kIndexPlanningCap = 64;
inline constexpr size_t kIndexReadCap = 1024;
// Pending deltas of one index start with room for this many entries ...
inline constexpr size_t kPendingDeltaInitialEntries = 256;
// ... and are written out once a list holds more than this many entries
// or has received the entries of this many rows.
inline constexpr size_t kMaxPendingDeltaEntries = 32767;
inline constexpr uint32_t kPendingDeltaRows = 1024;
// Compaction: every this many delta calls, or once more than this many
// bytes of delta entries were written for an index, the index is queued;
// the queue holds this many indexes, and an index is compacted only when
// its manifest lists more segments than this.
inline constexpr uint64_t kCompactionCallInterval = 64;
inline constexpr uint64_t kCompactionDeltaBytes = 8388607;
inline constexpr size_t kCompactionQueueSize = 64;
inline constexpr size_t kCompactionMinSegments = 7;
// Memory settings (QXDB_IDX_BUILD_MEM_MB, QXDB_IDX_SCAN_MEM_MB): default
// and range in MiB.
inline constexpr int64_t kDefaultIndexMemoryMb = 64;
inline constexpr int64_t kMaxIndexMemoryMb = 65536;
// Segment reads go through blocks of this many entries at least.
inline constexpr size_t kIndexReadBlockEntries = 64;

// --- The read cache of reading batches ---

// File contents (index segments, manifests) kept between reading batches.
inline constexpr uint64_t kReadCacheBytes = uint64_t{64} << 20;
// A file larger than this is read where needed, not kept whole.
inline constexpr uint64_t kMaxCachedFileBytes = uint64_t{8} << 20;
// Open file handles kept between reading batches.
inline constexpr size_t kMaxCachedHandles = 256;

}  // namespace vok::sql
