// The writing side of the SIGKILL test (test_crash.py). Every writer runs
// until it is killed and prints "acked G" after every change it finished;
// the matching check, run after the kill, says whether the table on disk
// is whole and is the state after change G or after change G + 1 (the one
// under way when the kill came), and nothing in between.
//
//     crash_writer DATA_DIR write            appends rows in batches; G is
//                                            the batch's last row id
//     crash_writer DATA_DIR check G          every row id up to G is there
//                                            and whole, and so is every
//                                            row that is there
//     crash_writer DATA_DIR prepare KIND     makes the table of KIND (var,
//                                            fixed or alter), not killed
//     crash_writer DATA_DIR rewrite var|fixed
//                                            rewrites the table generation
//                                            after generation, changing
//                                            and deleting rows
//     crash_writer DATA_DIR check-rewrite var|fixed G
//     crash_writer DATA_DIR alter            ALTERs the table under
//                                            backups, finishing two of
//                                            three and undoing the third
//     crash_writer DATA_DIR check-alter G
//     crash_writer DATA_DIR prepare index    makes a table with a plain and
//                                            a unique index
//     crash_writer DATA_DIR index            inserts rows (some refused as
//                                            duplicates), changes and
//                                            deletes rows, recording the
//                                            index deltas as statements do
//     crash_writer DATA_DIR check-index G    every index agrees with a full
//                                            scan, and the unique field
//                                            holds no value twice
//     crash_writer DATA_DIR prepare index-sql
//     crash_writer DATA_DIR index-sql        the same through INSERT, UPDATE
//                                            and DELETE statements
//     crash_writer DATA_DIR check-index-sql G
//
// Bulk rows: row k holds n = k and a body made from k, long enough every
// third row to go to t.lob, so a row read back shows whether it is the
// row written.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "sql/alter_backup.h"
#include "sql/byte_order.h"
#include "sql/config.h"
#include "sql/engine.h"
#include "sql/file_commit.h"
#include "sql/insert_batch.h"
#include "sql/schema.h"
#include "sql/secondary_index.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"
#include "sql/table_rewrite.h"
#include "sql/table_scan.h"
#include "../sql_fields.h"

namespace {

using namespace vok::sql;

std::string body_of(uint64_t k) {
    std::string unit = "row " + std::to_string(k) + ";";
    std::string body;
    size_t repeat = k % 3 == 0 ? 40 : 2;
    for (size_t i = 0; i < repeat; ++i) body += unit;
    return body;
}

int fail(const std::string& message) {
    std::printf("%s\n", message.c_str());
    return 1;
}

void ack(uint64_t g) {
    std::printf("acked %llu\n", static_cast<unsigned long long>(g));
    std::fflush(stdout);
}

// --- Bulk writes ---

int write_rows(const TableSchema& schema) {
    for (uint64_t round = 0;; ++round) {
        Result<InsertBatch> opened = InsertBatch::open("b", "rows", schema);
        if (!opened.ok()) return fail("open: " + opened.status().message());
        InsertBatch batch = std::move(opened.value());
        uint64_t last = 0;
        for (uint64_t i = 0; i < 1 + round % 20; ++i) {
            uint64_t k = batch.next_row_id();
            RowImage row;
            row.reset(schema.row_size);
            set_int(row, schema.fields[0], static_cast<int32_t>(k));
            set_text(row, schema.fields[1], body_of(k));
            Result<AppendedRow> appended = batch.append(row);
            if (!appended.ok()) return fail("append: " + appended.status().message());
            last = appended.value().row_id;
        }
        if (Status s = batch.finish(); !s.ok()) return fail("finish: " + s.message());
        ack(last);
    }
}

int check_rows(const TableSchema& schema, uint64_t acked) {
    platform::File data = platform::File::open(table_file_path("b", "rows", kDataExt), platform::FileMode::Read);
    if (!data.is_open()) return fail("no t.data");
    uint32_t format = storage_format(data);
    uint64_t count = row_count("b", "rows");
    if (count < acked) return fail("only " + std::to_string(count) + " row ids, " + std::to_string(acked) + " acked");
    LobReader lob(table_file_path("b", "rows", kLobExt));
    for (uint64_t k = 1; k <= count; ++k) {
        Result<std::optional<OffEntry>> entry = read_off_entry("b", "rows", k);
        if (!entry.ok() || !entry.value()) return fail("row id " + std::to_string(k) + ": no entry");
        RowImage row;
        if (Status s = read_row(data, format, entry.value()->offset, schema, row, &lob); !s.ok())
            return fail("row id " + std::to_string(k) + ": " + s.message());
        if (get_int(row, schema.fields[0]) != static_cast<int32_t>(k) || get_text(row, schema.fields[1]) != body_of(k))
            return fail("row id " + std::to_string(k) + " holds another row");
    }
    std::printf("%llu rows whole\n", static_cast<unsigned long long>(count));
    return 0;
}

int bulk(const std::string& mode, int argc, char** argv) {
    std::string text;
    ExecRequest request;
    request.text = &text;
    std::unique_ptr<DbEngine> engine = db_open(argv[1]);
    db_execute(engine.get(), request,
               "CREATE DATABASE IF NOT EXISTS b; USE b; CREATE TABLE IF NOT EXISTS rows (n INT, body TEXT)");
    Result<std::optional<TableSchema>> schema = load_schema("b", "rows");
    if (!schema.ok() || !schema.value()) return fail("no schema: " + text);
    if (mode == "write") return write_rows(*schema.value());
    if (argc < 4) return fail("check needs the last acknowledged row id");
    return check_rows(*schema.value(), std::strtoull(argv[3], nullptr, 10));
}

// --- Rewrites ---
//
// The table has kRewriteRows row ids. Row 1 holds the generation in n;
// rows k >= 2 start with n = k. Generation g changes every live row k >= 2
// for which (g + k) % 3 == 0 (n + 1, and a body made from k and n, long
// enough every third n to go to t.lob in a var table), rewrites those with
// (g + k) % 5 == 1 unchanged, and deletes row k >= kFirstDeleted at
// generation kDeleteEvery * (k - kFirstDeleted + 1). The check replays
// the generations to know what the table must hold.

constexpr uint64_t kRewriteRows = 24;
constexpr uint64_t kFirstDeleted = 13;
constexpr uint64_t kDeleteEvery = 25;

std::string rewrite_body(uint64_t k, int32_t n, bool fixed) {
    std::string unit = "k" + std::to_string(k) + "n" + std::to_string(n) + ";";
    if (fixed) return unit;
    std::string body;
    for (int i = 0; i < (n % 3 == 0 ? 30 : 2); ++i) body += unit;
    return body;
}

struct ModelRow {
    bool live = true;
    int32_t n = 0;
};

// What generation g does to row k (>= 2).
enum class Step { Keep, Change, Same, Delete };

Step step_of(uint64_t g, uint64_t k) {
    if (k >= kFirstDeleted && g == kDeleteEvery * (k - kFirstDeleted + 1)) return Step::Delete;
    if ((g + k) % 3 == 0) return Step::Change;
    if ((g + k) % 5 == 1) return Step::Same;
    return Step::Keep;
}

std::vector<ModelRow> model_after(uint64_t generations) {
    std::vector<ModelRow> rows(kRewriteRows + 1);
    for (uint64_t k = 2; k <= kRewriteRows; ++k) rows[k].n = static_cast<int32_t>(k);
    for (uint64_t g = 1; g <= generations; ++g) {
        rows[1].n = static_cast<int32_t>(g);
        for (uint64_t k = 2; k <= kRewriteRows; ++k) {
            if (!rows[k].live) continue;
            Step step = step_of(g, k);
            if (step == Step::Delete) rows[k].live = false;
            if (step == Step::Change) ++rows[k].n;
        }
    }
    return rows;
}

using vok::sql::test::field;

const char* rewrite_table(bool fixed) { return fixed ? "f" : "v"; }

TableSchema fixed_rewrite_schema() {
    TableSchema s;
    s.name = "f";
    s.fields = {field("n", FieldType::Int, 4), field("body", FieldType::String, 24)};
    (void)pack_fields(s);
    return s;
}

RowImage model_image(const TableSchema& schema, uint64_t k, int32_t n, bool fixed) {
    RowImage row(schema.row_size);
    set_int(row, schema.fields[0], n);
    set_text(row, schema.fields[1], k == 1 ? "generation" : rewrite_body(k, n, fixed));
    return row;
}

int prepare_rewrite(DbEngine* engine, bool fixed) {
    std::string text;
    ExecRequest request;
    request.text = &text;
    std::vector<ModelRow> rows = model_after(0);
    if (fixed) {
        // A fixed-v1 table as an old version left it: schema and raw rows,
        // no t.off (the first rewrite rebuilds it).
        db_execute(engine, request, "CREATE DATABASE IF NOT EXISTS f");
        TableSchema schema = fixed_rewrite_schema();
        if (Status s = save_schema("f", "f", schema); !s.ok()) return fail("save_schema: " + s.message());
        std::string data;
        for (uint64_t k = 1; k <= kRewriteRows; ++k) data += model_image(schema, k, rows[k].n, true).bytes();
        if (Status s = replace_file_atomically(table_file_path("f", "f", kDataExt), data); !s.ok())
            return fail("t.data: " + s.message());
        return 0;
    }
    db_execute(engine, request, "CREATE DATABASE IF NOT EXISTS v; USE v; CREATE TABLE v (n INT, body TEXT)");
    Result<std::optional<TableSchema>> schema = load_schema("v", "v");
    if (!schema.ok() || !schema.value()) return fail("no schema: " + text);
    Result<InsertBatch> batch = InsertBatch::open("v", "v", *schema.value());
    if (!batch.ok()) return fail("open: " + batch.message());
    for (uint64_t k = 1; k <= kRewriteRows; ++k)
        if (!batch->append(model_image(*schema.value(), k, rows[k].n, false)).ok()) return fail("append");
    return batch->finish().ok() ? 0 : fail("finish");
}

// The rows of the table as they read: an image per row id, none for a
// deleted one. Without t.off (a fixed-v1 table never rewritten) the
// rows of t.data in order.
std::optional<std::vector<std::optional<RowImage>>> read_table(const TableSchema& schema, bool fixed,
                                                               std::string& why) {
    const char* t = rewrite_table(fixed);
    platform::File data = platform::File::open(table_file_path(t, t, kDataExt), platform::FileMode::Read);
    if (!data.is_open()) {
        why = "no t.data";
        return std::nullopt;
    }
    uint32_t format = storage_format(data);
    std::vector<std::optional<RowImage>> rows(1);
    LobReader lob(table_file_path(t, t, kLobExt));
    if (!platform::examine_path(table_file_path(t, t, kOffExt))) {
        if (!fixed) {
            why = "no t.off";
            return std::nullopt;
        }
        for (uint64_t k = 1; k <= kRewriteRows; ++k) {
            RowImage row;
            if (Status s = read_row(data, format, (k - 1) * schema.row_size, schema, row, nullptr); !s.ok()) {
                why = "row " + std::to_string(k) + ": " + s.message();
                return std::nullopt;
            }
            rows.push_back(row);
        }
        return rows;
    }
    uint64_t count = row_count(t, t);
    if (count != kRewriteRows) {
        why = std::to_string(count) + " row ids instead of " + std::to_string(kRewriteRows);
        return std::nullopt;
    }
    for (uint64_t k = 1; k <= count; ++k) {
        Result<std::optional<OffEntry>> entry = read_off_entry(t, t, k);
        if (!entry.ok() || !entry.value()) {
            why = "row id " + std::to_string(k) + ": no entry";
            return std::nullopt;
        }
        if (entry.value()->deleted) {
            rows.emplace_back();
            continue;
        }
        RowImage row;
        if (Status s = read_row(data, format, entry.value()->offset, schema, row, &lob); !s.ok()) {
            why = "row id " + std::to_string(k) + ": " + s.message();
            return std::nullopt;
        }
        rows.push_back(row);
    }
    return rows;
}

int rewrite_rows(const TableSchema& schema, bool fixed) {
    const char* t = rewrite_table(fixed);
    std::string why;
    auto rows = read_table(schema, fixed, why);
    if (!rows || !(*rows)[1]) return fail("cannot read the table: " + why);
    uint64_t g = static_cast<uint64_t>(get_int(*(*rows)[1], schema.fields[0]));
    for (;;) {
        ++g;
        RowRewriter rewriter;
        rewriter.decide = [&](const VisitedRow& v, RowImage& out) -> Result<RowAction> {
            if (v.row_id == 1) {
                out = model_image(schema, 1, static_cast<int32_t>(g), fixed);
                return RowAction::Update;
            }
            switch (step_of(g, v.row_id)) {
                case Step::Keep: return RowAction::Skip;
                case Step::Delete: return RowAction::Delete;
                case Step::Same: out = v.row; return RowAction::Update;
                case Step::Change:
                    out = model_image(schema, v.row_id, get_int(v.row, schema.fields[0]) + 1, fixed);
                    return RowAction::Update;
            }
            return RowAction::Skip;
        };
        Result<RewriteCounts> done = fixed ? rewrite_table_fixed_storage(t, t, schema, rewriter)
                                           : rewrite_table_var_storage(t, t, schema, rewriter);
        if (!done.ok()) return fail("rewrite: " + done.message());
        ack(g);
    }
}

int check_rewrite(const TableSchema& schema, bool fixed, uint64_t acked) {
    const char* t = rewrite_table(fixed);
    // Only the marker of a t.off rebuild that has yet to be redone may
    // outlive recovery.
    bool has_off = platform::examine_path(table_file_path(t, t, kOffExt)).has_value();
    if (has_off && platform::examine_path(table_file_path(t, t, kVacuumExt))) return fail("t.vac left after recovery");
    std::string why;
    auto rows = read_table(schema, fixed, why);
    if (!rows) return fail(why);
    if (!(*rows)[1]) return fail("the generation row is gone");
    uint64_t g = static_cast<uint64_t>(get_int(*(*rows)[1], schema.fields[0]));
    if (g != acked && g != acked + 1)
        return fail("generation " + std::to_string(g) + " on disk, " + std::to_string(acked) + " acked");
    std::vector<ModelRow> model = model_after(g);
    for (uint64_t k = 2; k <= kRewriteRows; ++k) {
        const std::optional<RowImage>& row = (*rows)[k];
        if (row.has_value() != model[k].live)
            return fail("generation " + std::to_string(g) + ": row id " + std::to_string(k) +
                        (model[k].live ? " is deleted" : " is not deleted"));
        if (row && !(*row == model_image(schema, k, model[k].n, fixed)))
            return fail("generation " + std::to_string(g) + ": row id " + std::to_string(k) + " holds n=" +
                        std::to_string(get_int(*row, schema.fields[0])) + " instead of " +
                        std::to_string(model[k].n));
    }
    std::printf("generation %llu whole\n", static_cast<unsigned long long>(g));
    return 0;
}

// --- ALTER backups ---
//
// State G of the table "t" of database "a" is four files made from G:
// t.struct with two fields (n INT, body TEXT), and a third (extra INT)
// when G is odd; t.data with kAlterRows var-v2 records of values made from
// G; t.off pointing at them, stamped G, with one row deleted; and
// t.defaults with a table comment naming G - only when G is even, so that
// ALTERs also create and remove it. The writer goes from state G to
// G + 1 under backups and finishes, or (once from every third state)
// undoes.

constexpr uint64_t kAlterRows = 200;

struct AlterState {
    std::string structure;
    std::string data;
    std::string off;
    std::optional<std::string> defaults;
};

AlterState alter_state(uint64_t g) {
    TableSchema schema;
    schema.name = "t";
    schema.fields = {field("n", FieldType::Int, 4), field("body", FieldType::Text, kTextSize)};
    if (g % 2 == 1) schema.fields.push_back(field("extra", FieldType::Int, 4));
    (void)pack_fields(schema);
    AlterState state;
    state.structure = encode_schema(schema);
    state.data = data_header(kFormatVarV2);
    for (uint64_t k = 1; k <= kAlterRows; ++k) {
        RowImage row(schema.row_size);
        set_int(row, schema.fields[0], static_cast<int32_t>(g * 1000 + k));
        set_text(row, schema.fields[1], "generation " + std::to_string(g) + " row " + std::to_string(k));
        if (schema.fields.size() > 2) set_int(row, schema.fields[2], static_cast<int32_t>(g));
        std::string record;
        (void)encode_var_v2(schema, row, nullptr, record);
        bool deleted = k == 1 + g % kAlterRows;
        state.off += encode_off_entry(OffEntry{deleted ? 0 : state.data.size(), g, deleted});
        append_u32(state.data, static_cast<uint32_t>(record.size()));
        state.data += record;
    }
    if (g % 2 == 0) state.defaults = "__table_comment__\tgeneration " + std::to_string(g) + "\n";
    return state;
}

std::string alter_path(std::string_view ext) { return table_file_path("a", "t", ext); }

Status write_alter_state(const AlterState& state) {
    if (Status s = replace_file_atomically(alter_path(kDataExt), state.data); !s.ok()) return s;
    if (Status s = replace_file_atomically(alter_path(kOffExt), state.off); !s.ok()) return s;
    if (Status s = replace_file_atomically(alter_path(kStructExt), state.structure); !s.ok()) return s;
    if (state.defaults) return replace_file_atomically(alter_path(kDefaultsExt), *state.defaults);
    if (!platform::remove_file(alter_path(kDefaultsExt)) && platform::examine_path(alter_path(kDefaultsExt)))
        return Status::failure("cannot remove t.defaults");
    return Status::success();
}

std::optional<std::string> file_bytes(const std::string& path) {
    platform::File file = platform::File::open(path, platform::FileMode::Read);
    if (!file.is_open()) return std::nullopt;
    std::optional<uint64_t> size = file.size();
    std::string bytes(size ? static_cast<size_t>(*size) : 0, '\0');
    if (!size || !file.read_exact_at(0, bytes)) return std::string("unreadable");
    return bytes;
}

bool is_alter_state(uint64_t g) {
    AlterState state = alter_state(g);
    return file_bytes(alter_path(kStructExt)) == state.structure && file_bytes(alter_path(kDataExt)) == state.data &&
           file_bytes(alter_path(kOffExt)) == state.off && file_bytes(alter_path(kDefaultsExt)) == state.defaults;
}

// The generation the table is in: the stamp of its first t.off entry.
uint64_t alter_generation() {
    std::optional<std::string> off = file_bytes(alter_path(kOffExt));
    if (!off || off->size() < kOffEntryBytes) return 0;
    return decode_off_entry(*off).stamp;
}

int alter_table() {
    // The first ALTER from a state G with G % 3 == 2 is undone, the next
    // one finished: every run reaches an undo within three ALTERs.
    std::optional<uint64_t> undone;
    for (;;) {
        // Opening the table is where a killed ALTER is undone.
        Result<std::optional<TableSchema>> schema = load_schema("a", "t");
        if (!schema.ok() || !schema.value()) return fail("cannot open the table: " + schema.message());
        uint64_t g = alter_generation();
        Result<AlterBackup> backup = AlterBackup::make("a", "t");
        if (!backup.ok()) return fail("backup: " + backup.message());
        if (Status s = write_alter_state(alter_state(g + 1)); !s.ok()) return fail("alter: " + s.message());
        if (g % 3 == 2 && undone != g) {
            if (Status s = backup->undo(); !s.ok()) return fail("undo: " + s.message());
            undone = g;
            ack(g);
        } else {
            if (Status s = backup->finish(); !s.ok()) return fail("finish: " + s.message());
            ack(g + 1);
        }
    }
}

int check_alter(uint64_t acked) {
    Result<std::optional<TableSchema>> schema = load_schema("a", "t");
    if (!schema.ok() || !schema.value()) return fail("cannot open the table: " + schema.message());
    if (platform::examine_path(alter_path(kAlterCommitExt))) return fail("t.alter.commit left after recovery");
    for (uint64_t g : {acked, acked + 1}) {
        if (is_alter_state(g)) {
            std::printf("state %llu whole\n", static_cast<unsigned long long>(g));
            return 0;
        }
    }
    return fail("the table is neither state " + std::to_string(acked) + " nor state " + std::to_string(acked + 1) +
                " (its t.off says " + std::to_string(alter_generation()) + ")");
}

int prepare_alter(DbEngine* engine) {
    std::string text;
    ExecRequest request;
    request.text = &text;
    db_execute(engine, request, "CREATE DATABASE IF NOT EXISTS a");
    if (Status s = write_alter_state(alter_state(0)); !s.ok()) return fail("prepare: " + s.message());
    return 0;
}


// --- Indexes ---
//
// Table x.t (n INT, u STRING(47), body TEXT) with an index on n and a
// unique index on u. Every round inserts a few rows - u repeats an
// earlier value every fourth row, which the unique check refuses - and
// every third round changes n and u of some rows and deletes others, the
// way INSERT, UPDATE and DELETE record their index changes. u is longer
// than a key, and its values share their first 32 bytes.

std::string unique_value(uint64_t v) {
    std::string value(34, 'u');
    return value + std::to_string(v);
}

// The table of the index kinds: n with a plain index, u with a unique one.
int prepare_indexed_table(DbEngine* engine, const std::string& database, const std::string& table) {
    std::string text;
    ExecRequest request;
    request.text = &text;
    db_execute(engine, request,
               "CREATE DATABASE IF NOT EXISTS " + database + "; USE " + database + "; CREATE TABLE " + table +
                   " (n INT, u STRING(47), body TEXT); CREATE INDEX ON " + table + "(n); CREATE UNIQUE INDEX ON " +
                   table + "(u)");
    if (text != "OK\nOK\nOK\nOK\nOK\n") return fail("prepare: " + text);
    return 0;
}

int write_indexed(const TableSchema& schema) {
    for (uint64_t round = 1;; ++round) {
        Result<InsertBatch> opened = InsertBatch::open("x", "t", schema);
        if (!opened.ok()) return fail("open: " + opened.status().message());
        InsertBatch batch = std::move(opened.value());
        for (uint64_t i = 0; i < 1 + round % 7; ++i) {
            uint64_t k = batch.next_row_id();
            RowImage row;
            row.reset(schema.row_size);
            set_int(row, schema.fields[0], static_cast<int32_t>(k % 13));
            set_text(row, schema.fields[1], unique_value(k % 4 == 0 ? k / 2 : k));
            set_text(row, schema.fields[2], body_of(k));
            Result<std::optional<std::string>> duplicate = unique_check("x", "t", schema, nullptr, row);
            if (!duplicate.ok()) return fail("unique check: " + duplicate.message());
            if (duplicate.value()) continue;
            Result<AppendedRow> appended = batch.append(row);
            if (!appended.ok()) return fail("append: " + appended.status().message());
            Status s = add_index_deltas("x", "t", schema, nullptr, &row, appended->row_id, appended->stamp, 0);
            if (!s.ok()) return fail("deltas: " + s.message());
        }
        if (Status s = batch.finish(); !s.ok()) return fail("finish: " + s.message());
        if (round % 3 == 0) {
            RowRewriter rewriter;
            rewriter.decide = [&](const VisitedRow& v, RowImage& out) -> Result<RowAction> {
                uint64_t pick = (v.row_id + round) % 11;
                if (pick == 0) return RowAction::Delete;
                if (pick != 5) return RowAction::Skip;
                out = v.row;
                set_int(out, schema.fields[0], get_int(v.row, schema.fields[0]) + 1);
                RowImage probe = out;
                set_text(probe, schema.fields[1], unique_value(1000000 + v.row_id * 100 + round));
                Result<std::optional<std::string>> duplicate = unique_check("x", "t", schema, &v.row, probe);
                if (!duplicate.ok()) return duplicate.status();
                if (!duplicate.value()) out = probe;
                return RowAction::Update;
            };
            rewriter.written = [&](const VisitedRow& v, const OffEntry& entry, const RowImage* new_row) {
                return add_index_deltas("x", "t", schema, &v.row, new_row, v.row_id, entry.stamp, v.entry.stamp);
            };
            Result<RewriteCounts> done = rewrite_table_var_storage("x", "t", schema, rewriter);
            if (!done.ok()) {
                abandon_index_deltas("x", "t");
                return fail("rewrite: " + done.message());
            }
        }
        finish_index_batch(true);
        ack(round);
    }
}

// Statement batches: each inserts a few rows (one statement each, so that
// a refused duplicate stops only its own batch), and every third one
// changes n and u of some rows and deletes others.
int write_indexed_sql(DbEngine* engine) {
    auto run = [&](const std::string& sql) {
        std::string text;
        ExecRequest request;
        request.database = "y";
        request.text = &text;
        db_execute(engine, request, sql);
        return text;
    };
    for (uint64_t round = 1;; ++round) {
        for (uint64_t i = 0; i < 1 + round % 5; ++i) {
            uint64_t v = (round * 7 + i * 3) % 97;
            (void)run("INSERT INTO s VALUES (" + std::to_string(v % 13) + ", '" + unique_value(v) + "', '" +
                      body_of(v) + "')");
        }
        if (round % 3 == 0) {
            (void)run("UPDATE s SET n = n + 1, u = '" + unique_value(100 + round) + "' WHERE n = " +
                      std::to_string(round % 13) + " LIMIT 1");
            (void)run("UPDATE s SET n = n + 2 WHERE n = " + std::to_string((round + 5) % 13));
            (void)run("DELETE FROM s WHERE n = " + std::to_string((round + 3) % 13));
        }
        ack(round);
    }
}

int check_indexed(const char* database, const char* table, const TableSchema& schema, uint64_t acked) {
    Result<std::optional<TableReader>> opened = TableReader::open(database, table, schema);
    if (!opened.ok() || !opened.value()) return fail("cannot open the table");
    TableReader& reader = *opened.value();
    std::vector<std::pair<uint64_t, RowImage>> rows;
    Status scanned = reader.scan(kAllFields, [&](const ScannedRow& r) {
        rows.emplace_back(r.row_id, r.row);
        return true;
    });
    if (!scanned.ok()) return fail("scan: " + scanned.message());
    std::set<std::string> values;
    for (const auto& [row_id, row] : rows) {
        if (!values.insert(std::string(get_text(row, schema.fields[1]))).second)
            return fail("u holds " + std::string(get_text(row, schema.fields[1])) + " twice");
        for (const char* field : {"n", "u"}) {
            std::optional<IndexKey> key = index_key_for(schema, field, row);
            Result<std::vector<IndexHit>> hits = index_lookup(database, table, field, *key, 0);
            if (!hits.ok()) return fail(std::string("lookup on ") + field + ": " + hits.message());
            bool found = false;
            for (const IndexHit& hit : *hits) {
                RowImage other;
                if (Status s = reader.read_at(hit.offset, other); !s.ok()) return fail("read: " + s.message());
                if (index_key_for(schema, field, other)->bytes != key->bytes)
                    return fail(std::string("index ") + field + " points row " + std::to_string(hit.row_id) +
                                " at a key it does not hold");
                found |= hit.row_id == row_id;
            }
            if (!found) return fail(std::string("index ") + field + " lacks row " + std::to_string(row_id));
        }
    }
    for (const char* field : {"n", "u"}) {
        uint64_t seen = 0;
        Status s = scan_index_in_order(database, table, field, false, [&](const IndexHit&) {
            ++seen;
            return true;
        });
        if (!s.ok()) return fail(std::string("ordered scan of ") + field + ": " + s.message());
        if (seen != rows.size())
            return fail(std::string("index ") + field + " orders " + std::to_string(seen) + " rows of " +
                        std::to_string(rows.size()));
    }
    std::printf("%zu rows indexed, round %llu whole\n", rows.size(), static_cast<unsigned long long>(acked));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: crash_writer DATA_DIR MODE ...");
    std::string mode = argv[2];
    if (mode == "write" || mode == "check") return bulk(mode, argc, argv);

    std::unique_ptr<DbEngine> engine = db_open(argv[1]);
    std::string kind = argc > 3 ? argv[3] : "";
    bool fixed = kind == "fixed";
    if (mode == "prepare" && kind == "index") return prepare_indexed_table(engine.get(), "x", "t");
    if (mode == "prepare" && kind == "index-sql") return prepare_indexed_table(engine.get(), "y", "s");
    if (mode == "index-sql") return write_indexed_sql(engine.get());
    if (mode == "check-index-sql") {
        Result<std::optional<TableSchema>> schema = load_schema("y", "s");
        if (!schema.ok() || !schema.value()) return fail("no schema: " + schema.message());
        return argc < 4 ? fail("check-index-sql needs G")
                        : check_indexed("y", "s", *schema.value(), std::strtoull(argv[3], nullptr, 10));
    }
    if (mode == "prepare") return kind == "alter" ? prepare_alter(engine.get()) : prepare_rewrite(engine.get(), fixed);
    if (mode == "index" || mode == "check-index") {
        // Opening the table is where indexes a killed batch left stale are
        // rebuilt.
        Result<std::optional<TableSchema>> schema = load_schema("x", "t");
        if (!schema.ok() || !schema.value()) return fail("no schema: " + schema.message());
        if (mode == "index") return write_indexed(*schema.value());
        return argc < 4 ? fail("check-index needs G")
                        : check_indexed("x", "t", *schema.value(), std::strtoull(argv[3], nullptr, 10));
    }
    if (mode == "alter") return alter_table();
    if (mode == "check-alter")
        return argc < 4 ? fail("check-alter needs G") : check_alter(std::strtoull(argv[3], nullptr, 10));

    const char* t = rewrite_table(fixed);
    Result<std::optional<TableSchema>> schema = load_schema(t, t);
    if (!schema.ok() || !schema.value()) return fail("no schema: " + schema.message());
    if (mode == "rewrite") return rewrite_rows(*schema.value(), fixed);
    if (mode == "check-rewrite" && argc > 4)
        return check_rewrite(*schema.value(), fixed, std::strtoull(argv[4], nullptr, 10));
    return fail("unknown mode " + mode);
}
