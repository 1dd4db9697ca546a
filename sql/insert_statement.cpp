// INSERT INTO and REPLACE INTO.
//
// A statement is taken apart and every row converted to its image before
// anything is written: a row that is refused, for its values or for a
// duplicate on a unique index, leaves the table as it was. Only then are
// the rows appended - through the insert batch (one sync at the end) for
// the versioned formats, through a copy of t.data for fixed-v1 tables.
// A duplicate on a unique index turns REPLACE INTO and ON DUPLICATE KEY
// UPDATE into an UPDATE of the row that holds the value.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/filesystem.h"
#include "sql/append_only.h"
#include "sql/config.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/insert_batch.h"
#include "sql/insert_values.h"
#include "sql/names.h"
#include "sql/off_rebuild.h"
#include "sql/secondary_index.h"
#include "sql/statement_clauses.h"
#include "sql/statement_text.h"
#include "sql/statements.h"
#include "sql/table_paths.h"

namespace vok::sql {

// The insert batch of the last INSERT of a batch, left open for the next.
struct PendingInsert {
    // The database and table the open batch appends to; write_rows compares them with the
    // session's current database and the statement's table, and finishes the batch when either
    // differs.
    std::string database;
    std::string table;
    // Owned here for as long as the session keeps this PendingInsert; write_versioned and
    // finish_pending_insert move it out of the session before finishing it.
    InsertBatch batch;
};

namespace {

constexpr std::string_view kPlainError = "ERROR\n";
constexpr std::string_view kTableNotFound = "ERROR: table not found\n";
constexpr std::string_view kReplaceWithUpsert = "ERROR: REPLACE INTO does not accept ON DUPLICATE KEY UPDATE\n";
constexpr std::string_view kUpsertNeedsSet = "ERROR: ON DUPLICATE KEY UPDATE requires a SET clause\n";
constexpr std::string_view kUpsertValuesRef = "ERROR: VALUES() reference in ON DUPLICATE KEY UPDATE is not supported\n";
constexpr std::string_view kMissingValues = "ERROR: missing VALUES clause\n";
constexpr std::string_view kInvalidFieldList = "ERROR: invalid field list\n";
constexpr std::string_view kEmptyFieldList = "ERROR: empty field list\n";
constexpr std::string_view kFieldNotFound = "ERROR: field not found\n";
constexpr std::string_view kDuplicateField = "ERROR: duplicate field name\n";
constexpr std::string_view kMissingValueList = "ERROR: missing value list\n";
constexpr std::string_view kUpsertMultiRow =
    "ERROR: multi-row VALUES is not supported with REPLACE / ON DUPLICATE KEY UPDATE\n";
constexpr std::string_view kInvalidValueList = "ERROR: invalid value list\n";
constexpr std::string_view kEmptyValueList = "ERROR: empty value list\n";
constexpr std::string_view kWriteFailed = "ERROR: insert write failed\n";
constexpr std::string_view kOffWriteFailed = "ERROR: insert index write failed\n";
constexpr std::string_view kIndexUpdateFailed = "ERROR: insert index update failed\n";
constexpr std::string_view kCommitFailed = "ERROR: insert commit failed\n";
constexpr std::string_view kUpsertKeyMissing = "ERROR: upsert requires the unique field in the column list\n";
constexpr std::string_view kUpsertNullKey = "ERROR: upsert conflict key cannot be NULL\n";
// A printf-style format whose %s takes the field name; run() fills it through format_text.
constexpr const char* kDuplicateValue = "ERROR: duplicate value for unique index on field %s\n";
// Matched against the lowered statement text, so the clause is found in any letter case.
constexpr std::string_view kUpsertClause = "on duplicate key update";
// Bytes copied at a time when a fixed-v1 t.data is rewritten.
constexpr size_t kCopyChunkBytes = size_t{1} << 20;
// What a multi-row INSERT writes at once.
constexpr size_t kInsertHoldBytes = size_t{1} << 20;

// Whether nothing a statement answers leaves the process before its batch
// ends: then the batch's INSERT statements may share their syncs.
bool answers_stay_in_process(const SqlSession& session) {
    // Compares the session's writer with the two writers that keep output in the process,
    // collecting it in a string or dropping it. Only then does write_versioned leave the batch
    // open, because no client can see an OK before the rows are synced.
    return session.writer == append_to_string || session.writer == discard_output;
}

// Returns the first index at or after i that is not blank, or text.size(); an i already past the
// end comes back unchanged.
size_t skip_blanks(std::string_view text, size_t i) {
    while (i < text.size() && is_blank(text[i])) ++i;
    return i;
}

// The unique fields of the table, with what the statement's earlier rows
// put into each: a later row may not repeat it.
struct UniqueFields {
    // Schema indexes of the fields that carry a unique index; seen[u] holds the keys of fields[u].
    std::vector<size_t> fields;
    std::vector<std::unordered_set<std::string>> seen;
    // A table without row ids holds no value a new row could repeat: its
    // rows are checked against each other only.
    bool table_empty = false;
};

// Collects the unique fields from the table's indexes, skipping index names that match no field.
// table_empty is only worked out when there is a unique field and row_count reports zero. Example:
// a versioned t.data of exactly kDataHeaderBytes counts as empty, while a fixed-v1 file of that
// size is treated as holding rows. A t.data that cannot be opened leaves table_empty false.
UniqueFields unique_fields_of(std::string_view database, std::string_view table, const TableSchema& schema) {
    UniqueFields unique;
    for (const std::string& name : table_indexes(database, table, schema)) {
        std::optional<size_t> field = schema.find_field(name);
        if (field && index_is_unique(database, table, name)) unique.fields.push_back(*field);
    }
    unique.seen.resize(unique.fields.size());
    if (!unique.fields.empty() && row_count(database, table) == 0) {
        // Without t.off entries a table may still hold rows an old version
        // wrote: only a t.data with nothing after its header is empty.
        platform::File data =
            platform::File::open(table_file_path(database, table, kDataExt), platform::FileMode::Read);
        std::optional<uint64_t> size = data.is_open() ? data.size() : std::nullopt;
        // The format is read only from a non-empty file; a zero-byte file is empty whatever its
        // format.
        uint32_t format = size && *size > 0 ? storage_format(data) : kFormatFixedV1;
        unique.table_empty = size && (*size == 0 || (*size == kDataHeaderBytes && format != kFormatFixedV1));
    }
    return unique;
}

// Everything of one INSERT or REPLACE after its text was taken apart.
struct InsertPlan {
    bool replace = false;
    bool upsert = false;  // ON DUPLICATE KEY UPDATE
    std::string table;
    std::string assignments;  // of ON DUPLICATE KEY UPDATE
    // Schema field indexes in the order the column list names them; empty when there is no list,
    // in which case values map to fields by position.
    std::vector<size_t> columns;
};

class InsertStatement {
public:
    // Only references are kept, so the session and the statement must outlive run().
    InsertStatement(SqlSession& session, const Statement& s) : session_(session), s_(s) {}
    void run();

private:
    bool parse_head(size_t& values_at, size_t& region_end);
    bool parse_columns(size_t open, size_t close);
    // Sends the refusal through refuse() and returns false, so parse and write steps can end with
    // return fail(...).
    bool fail(std::string_view reason, std::string_view line) {
        refuse(session_, s_, reason, line);
        return false;
    }
    // The table check of the unique fields and the check against the
    // statement's earlier rows; the duplicate field's index, or nothing.
    Result<std::optional<size_t>> duplicate_of(const RowImage& row);
    void remember_unique(const RowImage& row);
    void resolve_conflict(const RowValues& values, size_t field);
    bool write_rows(uint64_t& written);
    bool write_versioned(uint64_t& written);
    bool write_fixed(uint64_t& written);
    template <typename Write>
    bool each_row(Write write);

    SqlSession& session_;
    const Statement& s_;
    LiteralRules rules_;
    InsertPlan plan_;
    TableSchema schema_;
    TableDefaults defaults_;
    UniqueFields unique_;
    // Whether the table has any index at all; when false, add_index_deltas is never called.
    bool has_indexes_ = false;
    // The rows: while they are converted the last one is in `work_` and
    // the ones before it are packed; once all are, a single row stays in
    // `work_` and several are all packed.
    RowImage work_;
    PackedRows packed_;
    size_t rows_ = 0;
};

// Reads the table name after the INSERT INTO or REPLACE INTO keyword, loads its schema and
// defaults, and finds the VALUES keyword and any column list. Example: "insert into `t1`(a) values
// (1)" ends the name at '(', giving "`t1`", then "t1". The name is cut to kMaxInsertTableBytes
// before it is validated.
bool InsertStatement::parse_head(size_t& values_at, size_t& region_end) {
    std::string_view text = s_.text;
    size_t keyword = plan_.replace ? std::string_view("replace into").size() : std::string_view("insert into").size();
    size_t name_start = skip_blanks(text, keyword);
    size_t name_end = name_start;
    while (name_end < text.size() && !is_blank(text[name_end]) && text[name_end] != '(') ++name_end;
    plan_.table = std::string(text.substr(name_start, std::min(name_end - name_start, kMaxInsertTableBytes)));
    plan_.table = std::string(strip_backticks(plan_.table));

    // Only REPLACE is checked against append-only tables, and this check runs before the name is
    // validated.
    if (plan_.replace && is_valid_table_name(plan_.table) && is_append_only(session_.database, plan_.table))
        return fail("INSERT append-only table", append_only_refusal(session_, plan_.table, "REPLACE"));
    if (!is_valid_table_name(plan_.table)) return fail("INSERT table not found", kTableNotFound);

    // The sidecar describes the rows as they were.
    std::string attr = table_file_path(session_.database, plan_.table, kAttrExt);
    // It is removed before any of the checks below, so a statement refused later still leaves it
    // gone; a failed removal is ignored.
    if (!attr.empty()) (void)platform::remove_file(attr);

    Result<std::optional<TableSchema>> loaded = load_schema(session_.database, plan_.table);
    if (!loaded.ok() || !loaded.value()) return fail("INSERT table not found", kTableNotFound);
    schema_ = std::move(*loaded.value());
    Result<TableDefaults> defaults = load_defaults(session_.database, plan_.table, schema_);
    if (!defaults.ok()) return fail("INSERT load defaults failed", kPlainError);
    defaults_ = std::move(defaults.value());
    // Gives the defaults one slot per schema field, so the converter can look up any field index.
    defaults_.fields.resize(schema_.fields.size());

    std::string_view lowered = s_.lowered;
    // The search starts after the table name. Everything after the clause is the assignment list,
    // and region_end bounds where VALUES and the row lists are looked for.
    region_end = find_keyword(lowered, kUpsertClause, name_end, rules_);
    if (region_end != std::string_view::npos) {
        if (plan_.replace) return fail("INSERT replace with ondupplicate", kReplaceWithUpsert);
        std::string_view list = trim_blanks(text.substr(region_end + kUpsertClause.size()));
        while (!list.empty() && (list.back() == ';' || is_blank(list.back()))) list.remove_suffix(1);
        if (list.empty()) return fail("INSERT upsert missing SET", kUpsertNeedsSet);
        // Any "values" in the assignment list, in any case and anywhere in it, refuses the
        // statement.
        if (lower_ascii(list).find("values") != std::string::npos)
            return fail("INSERT upsert VALUES() unsupported", kUpsertValuesRef);
        plan_.upsert = true;
        plan_.assignments = std::string(list);
    } else {
        region_end = text.size();
    }

    // Bounded to the region, so a VALUES inside the ON DUPLICATE KEY UPDATE list is never taken.
    values_at = find_keyword(lowered.substr(0, region_end), "values", name_end, rules_);
    if (values_at == std::string_view::npos) return fail("INSERT missing VALUES clause", kMissingValues);
    size_t list_open = skip_blanks(text, name_end);
    // A '(' right after the name and before VALUES opens a column list. VALUES is then looked for
    // again after the list closes, so a match found inside the list cannot be the one used.
    if (list_open < values_at && text[list_open] == '(') {
        size_t list_close = closing_parenthesis(text.substr(0, region_end), list_open, rules_);
        if (list_close == std::string_view::npos) return fail("INSERT invalid field list", kInvalidFieldList);
        values_at = find_keyword(lowered.substr(0, region_end), "values", list_close + 1, rules_);
        if (values_at == std::string_view::npos) return fail("INSERT missing VALUES clause", kMissingValues);
        if (!parse_columns(list_open, list_close)) return false;
    }
    return true;
}

// Splits the list on commas outside quotes. More than kMaxFields names is refused before any
// lookup, and the taken flags catch repeats. Example: "(a, `b`, a)" fails on the third name.
bool InsertStatement::parse_columns(size_t open, size_t close) {
    std::string_view inside = s_.text.substr(open + 1, close - open - 1);
    if (trim_blanks(inside).empty()) return fail("INSERT empty field list", kEmptyFieldList);
    std::vector<std::string_view> names = split_outside_quotes(inside, ',');
    if (names.size() > kMaxFields) return fail("INSERT invalid field list", kInvalidFieldList);
    std::vector<uint8_t> taken(schema_.fields.size(), 0);
    for (std::string_view name : names) {
        name = trim_blanks(name);
        name = strip_backticks(name);
        std::optional<size_t> field = schema_.find_field(name);
        if (!field) return fail("INSERT field not found", kFieldNotFound);
        if (taken[*field]) return fail("INSERT duplicate field name", kDuplicateField);
        taken[*field] = 1;
        plan_.columns.push_back(*field);
    }
    return true;
}

// Checks the table first, unless it is known to be empty; a reported field name that matches no
// field falls back to the first unique field. It then checks the keys of this statement's earlier
// rows. A field for which unique_value_key gives nothing is never reported as a duplicate.
Result<std::optional<size_t>> InsertStatement::duplicate_of(const RowImage& row) {
    if (unique_.fields.empty()) return std::optional<size_t>();
    Result<std::optional<std::string>> found =
        unique_.table_empty ? std::optional<std::string>()
                            : unique_check(session_.database, plan_.table, schema_, nullptr, row);
    if (!found.ok()) return found.status();
    if (found.value()) {
        std::optional<size_t> field = schema_.find_field(*found.value());
        return std::optional<size_t>(field.value_or(unique_.fields.front()));
    }
    for (size_t u = 0; u < unique_.fields.size(); ++u) {
        std::optional<std::string_view> key = unique_value_key(schema_.fields[unique_.fields[u]], row);
        if (key && unique_.seen[u].contains(std::string(*key))) return std::optional<size_t>(unique_.fields[u]);
    }
    return std::optional<size_t>();
}

// Called only after the row passed duplicate_of, so the seen sets hold the keys of accepted rows
// only.
void InsertStatement::remember_unique(const RowImage& row) {
    for (size_t u = 0; u < unique_.fields.size(); ++u)
        if (std::optional<std::string_view> key = unique_value_key(schema_.fields[unique_.fields[u]], row))
            unique_.seen[u].emplace(*key);
}

// Turns a conflict into an UPDATE of the row that holds the key. Example: REPLACE INTO t
// (id,name,age) VALUES (7,'x',3) with a conflict on id builds "UPDATE t SET name='x', age=3 WHERE
// id=7". ON DUPLICATE KEY UPDATE instead copies its assignment text as it was written.
void InsertStatement::resolve_conflict(const RowValues& values, size_t field) {
    const std::string& key_name = schema_.fields[field].name;
    // Where the conflicting field's value is among the values given.
    std::optional<size_t> at;
    if (plan_.columns.empty()) {
        // Without a column list, a value's position is its field index; a field past the last
        // value given counts as not given.
        if (field < values.count) at = field;
    } else {
        auto it = std::find(plan_.columns.begin(), plan_.columns.end(), field);
        if (it != plan_.columns.end()) at = static_cast<size_t>(it - plan_.columns.begin());
    }
    // The key must be among the given values, because the WHERE clause is built from its literal
    // text.
    if (!at) return void(fail("INSERT upsert unique field missing", kUpsertKeyMissing));
    std::string_view key_value = values.values[*at];
    if (is_null_literal(key_value)) return void(fail("INSERT upsert null conflict key", kUpsertNullKey));

    std::string update = "UPDATE " + plan_.table + " SET ";
    if (plan_.replace) {
        bool any = false;
        for (size_t k = 0; k < values.count && k < kMaxFields; ++k) {
            size_t i = plan_.columns.empty() ? k : plan_.columns[k];
            if (i == field) continue;
            if (any) update += ", ";
            update += schema_.fields[i].name + "=" + std::string(values.values[k]);
            any = true;
        }
        // Only the key was given: the row keeps every value it has.
        if (!any) update += key_name + "=" + std::string(key_value);
    } else {
        update += plan_.assignments;
    }
    update += " WHERE " + key_name + "=" + std::string(key_value);
    engine_log("upsert-conflict db=%s tbl=%s field=%s mode=%s", session_.database.c_str(), plan_.table.c_str(),
               key_name.c_str(), plan_.replace ? "replace" : "onduplicate");
    std::string lowered = lower_ascii(update);
    // The batch is finished first so the UPDATE works on files holding what earlier statements
    // appended. When finishing leaves an error on the session, the UPDATE is skipped.
    finish_pending_insert(session_);
    if (session_.error_code != kSessionOk) return;
    // update_rows runs the built text as a statement of its own and sends its answer; this
    // statement sends none.
    update_rows(session_, Statement{update, lowered});
}

template <typename Write>
bool InsertStatement::each_row(Write write) {
    if (rows_ == 1) return write(work_);
    return packed_.for_each(schema_, work_, write);
}

// Reuses the session's open batch or opens a new one, then appends each row and its index deltas.
// When answers stay in the process, the rows are written out and the batch stays pending for the
// next INSERT. Otherwise it is finished here, with one sync.
bool InsertStatement::write_versioned(uint64_t& written) {
    std::shared_ptr<PendingInsert>& pending = session_.pending_insert;
    if (!pending) {
        Result<InsertBatch> batch = InsertBatch::open(session_.database, plan_.table, schema_);
        if (!batch.ok()) return fail("INSERT append row failed: " + batch.message(), kWriteFailed);
        pending = std::make_shared<PendingInsert>(
            PendingInsert{session_.database, plan_.table, std::move(batch.value())});
    }
    InsertBatch& batch = pending->batch;
    // 0 for a single row, so its record, journal record and t.off entry are written at once.
    batch.hold_writes(rows_ > 1 ? kInsertHoldBytes : 0);
    bool ok = each_row([&](const RowImage& row) {
        Result<AppendedRow> appended = batch.append(row);
        if (!appended.ok()) return fail("INSERT append row failed: " + appended.message(), kWriteFailed);
        // Counted as soon as the append works, before its index deltas are added.
        ++written;
        if (has_indexes_ && !add_index_deltas(session_.database, plan_.table, schema_, nullptr, &row,
                                              appended->row_id, appended->stamp, 0)
                                 .ok())
            return fail("INSERT append index delta failed", kIndexUpdateFailed);
        return true;
    });
    if (ok && answers_stay_in_process(session_)) {
        // The next INSERT of the batch may append to the same files; what
        // this one wrote must be there for its checks to read.
        if (Status out = batch.write_out(); out.ok()) return true;
        ok = fail("INSERT append row failed", kWriteFailed);
    }
    // Taking the batch out of the session means no later statement reuses it, whatever the outcome
    // below.
    std::shared_ptr<PendingInsert> done = std::move(pending);
    if (!ok) {
        // What earlier statements wrote still reaches the disk.
        done->batch.drop_held();
        (void)done->batch.finish();
        return false;
    }
    if (Status finished = done->batch.finish(); !finished.ok())
        return fail("INSERT flush batch failed: " + finished.message(), kWriteFailed);
    return true;
}

// Copies the whole rows of t.data into a temporary file, appends the new rows, and commits it over
// t.data. It then appends and syncs the t.off entries and adds the index deltas. Row ids and
// stamps are given only after the data file is committed.
bool InsertStatement::write_fixed(uint64_t& written) {
    std::string dir = data_directory();
    std::string data_path = table_file_path(dir, session_.database, plan_.table, kDataExt);
    std::string off_path = table_file_path(dir, session_.database, plan_.table, kOffExt);
    std::string tmp_path = tmp_path_for(data_path);
    const uint32_t row_size = schema_.row_size;

    platform::File source = platform::File::open(data_path, platform::FileMode::Read);
    std::optional<uint64_t> source_size = source.is_open() ? source.size() : std::nullopt;
    if (!source_size) return fail("INSERT rewrite fixed storage failed", kWriteFailed);
    // A partial row at the end is what a crash left; the new rows follow
    // the last whole one.
    uint64_t old_size = *source_size / row_size * row_size;
    // The indexes are marked stale before the new rows can be seen.
    if (!prepare_index_changes(session_.database, plan_.table, schema_).ok())
        return fail("INSERT append legacy index delta failed", kIndexUpdateFailed);

    // Row ids continue after the rows the table has: a t.off that is
    // missing, or empty while there are rows, is built from t.data first.
    std::optional<platform::PathInfo> off_info = platform::examine_path(off_path);
    // Rebuilt when t.off does not exist, or holds less than one entry while t.data has whole rows.
    if (!off_info || (off_info->size < static_cast<int64_t>(kOffEntryBytes) && old_size > 0)) {
        if (!rebuild_off_file(session_.database, plan_.table, schema_).ok())
            return fail("INSERT rebuild legacy off failed", kOffWriteFailed);
    }

    platform::File tmp = platform::File::open(tmp_path, platform::FileMode::CreateTruncate);
    if (!tmp.is_open()) return fail("INSERT open temp file failed", kWriteFailed);
    // At least one byte, so the buffer exists even for an empty table, and at most
    // kCopyChunkBytes.
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(kCopyChunkBytes, std::max<uint64_t>(old_size, 1))), '\0');
    for (uint64_t at = 0; at < old_size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), old_size - at));
        if (!source.read_exact_at(at, std::span<char>(chunk.data(), n)) || !tmp.write_at(at, chunk.substr(0, n))) {
            (void)tmp.close();
            (void)platform::remove_file(tmp_path);
            return fail("INSERT rewrite fixed storage failed", kWriteFailed);
        }
        at += n;
    }
    (void)source.close();
    uint64_t end = old_size;
    bool copied = each_row([&](const RowImage& row) {
        // Only the first row_size bytes of each image go to the file, one row after another from
        // old_size.
        if (!tmp.write_at(end, row.bytes().substr(0, row_size))) return false;
        end += row_size;
        return true;
    });
    if (!copied) {
        (void)tmp.close();
        (void)platform::remove_file(tmp_path);
        return fail("INSERT rewrite fixed storage failed", kWriteFailed);
    }
    // From here on t.data holds the new rows, even if a step below fails.
    if (!commit_tmp_file(tmp, tmp_path, data_path)) return fail("INSERT commit temp file failed", kCommitFailed);

    platform::File off = platform::File::open(off_path, platform::FileMode::ReadWriteCreate);
    std::optional<uint64_t> off_size = off.is_open() ? off.size() : std::nullopt;
    if (!off_size) return fail("INSERT append legacy off entry failed", kOffWriteFailed);
    // Ids continue after the existing entries. Example: a t.off holding three entries gives the
    // first new row id 4.
    uint64_t first_id = off_entry_count(*off_size) + 1;
    struct Added {
        uint64_t row_id;
        RowStamp stamp;
    };
    std::vector<Added> added;
    uint64_t position = old_size;
    for (size_t i = 0; i < rows_; ++i) {
        RowStamp stamp = next_row_stamp();
        // Offsets start at old_size and grow by row_size, matching where the copy placed each row.
        if (!write_off_entry(off, first_id + i, OffEntry{position, stamp, false}).ok())
            return fail("INSERT append legacy off entry failed", kOffWriteFailed);
        added.push_back(Added{first_id + i, stamp});
        position += row_size;
        ++written;
    }
    // t.off is synced and closed before any index delta names these row ids.
    if (!sync_stream(off) || !off.close()) return fail("INSERT append legacy off entry failed", kOffWriteFailed);
    if (has_indexes_) {
        size_t i = 0;
        // each_row visits rows in the same order as the loop above, so added[i] pairs each row
        // with its id and stamp.
        bool indexed = each_row([&](const RowImage& row) {
            const Added& a = added[i++];
            return add_index_deltas(session_.database, plan_.table, schema_, nullptr, &row, a.row_id, a.stamp, 0).ok();
        });
        if (!indexed) return fail("INSERT append legacy index delta failed", kIndexUpdateFailed);
    }
    return true;
}

// Finishes a pending batch that belongs to another database or table. It then picks the writer
// from the format in t.data's header: fixed-v1 rewrites the file, so any pending batch is finished
// first; var and var-v2 go through the batch; any other format is refused.
bool InsertStatement::write_rows(uint64_t& written) {
    const std::shared_ptr<PendingInsert>& pending = session_.pending_insert;
    if (pending && (pending->database != session_.database || pending->table != plan_.table)) {
        finish_pending_insert(session_);
        if (session_.error_code != kSessionOk) return false;
    }
    platform::File data =
        platform::File::open(table_file_path(session_.database, plan_.table, kDataExt), platform::FileMode::Read);
    if (!data.is_open()) return fail("INSERT append row failed", kWriteFailed);
    uint32_t format = storage_format(data);
    (void)data.close();
    if (format == kFormatFixedV1) {
        finish_pending_insert(session_);
        if (session_.error_code != kSessionOk) return false;
        return write_fixed(written);
    }
    if (format != kFormatVar && format != kFormatVarV2) return fail("INSERT append row failed", kWriteFailed);
    return write_versioned(written);
}

// Parses the head, then converts and checks every row before anything is written. Any refusal
// returns with the table unchanged, and a conflict in single-row mode becomes an UPDATE.
void InsertStatement::run() {
    plan_.replace = s_.lowered.starts_with("replace into");
    rules_ = configured_literal_rules();
    size_t values_at = 0, region_end = 0;
    if (!parse_head(values_at, region_end)) return;
    std::string_view text = s_.text.substr(0, region_end);

    // The first row list must start right after VALUES and any blanks.
    size_t open = skip_blanks(text, values_at + std::string_view("values").size());
    if (open >= text.size() || text[open] != '(') return void(fail("INSERT missing value list", kMissingValueList));

    unique_ = unique_fields_of(session_.database, plan_.table, schema_);
    has_indexes_ = !table_indexes(session_.database, plan_.table, schema_).empty();
    RowConverter converter(schema_, defaults_, plan_.columns, rules_, process_default_clock());
    RowValues values;
    work_.reset(schema_.row_size);
    // REPLACE and ON DUPLICATE KEY UPDATE take exactly one row, because a conflict turns into a
    // single UPDATE.
    const bool single_row = plan_.replace || plan_.upsert;
    for (;;) {
        size_t close = closing_parenthesis(text, open, rules_);
        // close == open + 1 is "()", with nothing between the parentheses.
        if (close == std::string_view::npos || close == open + 1)
            return void(fail("INSERT invalid value list", kInvalidValueList));
        std::string_view inside = text.substr(open + 1, close - open - 1);
        size_t next = skip_blanks(text, close + 1);
        // A second row list is refused before the first row is converted.
        if (single_row && next < text.size() && text[next] == ',') {
            size_t after = skip_blanks(text, next + 1);
            if (after < text.size() && text[after] == '(')
                return void(fail("INSERT upsert multi-row unsupported", kUpsertMultiRow));
        }
        if (trim_blanks(inside).empty()) return void(fail("INSERT empty value list", kEmptyValueList));
        split_row_values(inside, rules_, values);
        // The previous row, still in work_, is packed before work_ is overwritten. Example: with
        // three rows, rows one and two are packed here and row three after the loop.
        if (rows_ > 0) packed_.add(schema_, work_);
        InsertFailure failure;
        if (!converter.convert(values, work_, failure)) return void(fail(failure.reason, failure.line));
        Result<std::optional<size_t>> duplicate = duplicate_of(work_);
        if (!duplicate.ok()) return void(fail("INSERT unique violation", kIndexUpdateFailed));
        if (duplicate.value()) {
            // Nothing is appended; the UPDATE takes the statement's place.
            if (single_row) return resolve_conflict(values, *duplicate.value());
            return void(fail("INSERT unique violation",
                             format_text(kDuplicateValue, schema_.fields[*duplicate.value()].name.c_str())));
        }
        remember_unique(work_);
        ++rows_;

        // Reaching the region's end ends the rows; with an upsert the region stops at its clause.
        if (next >= text.size()) break;
        if (text[next] == ',') {
            size_t after = skip_blanks(text, next + 1);
            if (after >= text.size() || text[after] != '(')
                return void(fail("INSERT invalid multi-row value list", kInvalidValueList));
            open = after;
            continue;
        }
        // After the last row list only semicolons and blanks may follow.
        bool only_semicolons = true;
        for (size_t i = next; i < text.size(); ++i)
            only_semicolons = only_semicolons && (text[i] == ';' || is_blank(text[i]));
        if (!only_semicolons) return void(fail("INSERT invalid trailing token", kInvalidValueList));
        break;
    }

    // Every row is converted; the last one joins the others.
    if (rows_ > 1) packed_.add(schema_, work_);
    uint64_t written = 0;
    if (!write_rows(written)) return;
    // Rows appended, even when a write failed after some of them; on failure this line is not
    // reached.
    session_.affected_rows = written;
    send_ok(session_);
}

}  // namespace

// The batch is taken out of the session before finishing, so it is finished once even when
// finishing fails. A failure is logged and answered with the write error.
void finish_pending_insert(SqlSession& session) {
    std::shared_ptr<PendingInsert> pending = std::move(session.pending_insert);
    if (!pending) return;
    if (Status finished = pending->batch.finish(); !finished.ok()) {
        log_error(session, "", "INSERT flush batch failed: " + finished.message());
        send_error(session, kWriteFailed);
    }
}

void insert_rows(SqlSession& session, const Statement& s) {
    // Refused with the plain error when no database is selected.
    if (session.database.empty()) return void(send_error(session, kPlainError));
    InsertStatement(session, s).run();
}

}  // namespace vok::sql
