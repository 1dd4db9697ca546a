// The bulk-write side of the SIGKILL test (test_crash.py).
//
//     crash_writer DATA_DIR write   appends rows in batches for ever; after
//                                   every finished batch prints "acked K"
//                                   (K: the batch's last row id)
//     crash_writer DATA_DIR check K every row id up to K is there, whole,
//                                   and every row that is there is whole
//
// Row k holds n = k and a body made from k, long enough every third row
// to go to t.lob, so a row read back shows whether it is the row written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sql/config.h"
#include "sql/engine.h"
#include "sql/insert_batch.h"
#include "sql/schema.h"
#include "sql/table_files.h"
#include "sql/table_paths.h"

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
        std::printf("acked %llu\n", static_cast<unsigned long long>(last));
        std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: crash_writer DATA_DIR write | check K");
    std::unique_ptr<DbEngine> engine = db_open(argv[1]);
    std::string text;
    ExecRequest request;
    request.text = &text;
    db_execute(engine.get(), request,
               "CREATE DATABASE IF NOT EXISTS b; USE b; CREATE TABLE IF NOT EXISTS rows (n INT, body TEXT)");
    Result<std::optional<TableSchema>> schema = load_schema("b", "rows");
    if (!schema.ok() || !schema.value()) return fail("no schema: " + text);
    if (std::string(argv[2]) == "write") return write_rows(*schema.value());
    if (argc < 4) return fail("check needs the last acknowledged row id");
    return check_rows(*schema.value(), std::strtoull(argv[3], nullptr, 10));
}
