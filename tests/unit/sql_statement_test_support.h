// A fixture for statement tests: batches run in database "db" of a fresh
// data directory, and the rows a table holds are read back through a
// TableReader, cell by cell.
#pragma once

#include <string>
#include <vector>

#include "sql/cell_text.h"
#include "sql/dispatcher.h"
#include "sql/table_scan.h"
#include "sql_test_support.h"

namespace vok::sql::test {

class SqlStatementTest : public SqlDataDirTest {
protected:
    // Runs a batch in database "db"; the protocol text it answered.
    std::string run(std::string_view sql) {
        std::string out;
        SqlSession session;
        session.database = "db";
        session.writer = append_to_string;
        session.writer_context = &out;
        run_batch(session, sql);
        last_affected_ = session.affected_rows;
        return out;
    }

    // The live rows of a table, cells joined by "|".
    std::vector<std::string> rows(const std::string& table) {
        Result<std::optional<TableSchema>> schema = load_schema("db", table);
        EXPECT_TRUE(schema.ok() && schema->has_value());
        std::vector<std::string> found;
        if (!schema.ok() || !schema->has_value()) return found;
        Result<std::optional<TableReader>> reader = TableReader::open("db", table, **schema);
        EXPECT_TRUE(reader.ok() && reader->has_value());
        if (!reader.ok() || !reader->has_value()) return found;
        Status scanned = (*reader)->scan(kAllFields, [&](const ScannedRow& r) {
            std::string line;
            for (const FieldDef& f : (*schema)->fields) {
                if (!line.empty() || &f != &(*schema)->fields.front()) line += "|";
                line += cell_text(f, r.row);
            }
            found.push_back(line);
            return true;
        });
        EXPECT_TRUE(scanned.ok());
        return found;
    }

    // A fixed-v1 table "name" (n INT, tag STRING(7)) as an old version
    // left it: t.struct and raw row images, no t.off. `tail` follows the
    // rows (a partial row a crash left, say).
    TableSchema make_fixed_table(const std::string& name, int rows, const std::string& tail = "") {
        TableSchema s;
        s.name = name;
        s.fields = {field("n", FieldType::Int, 4), field("tag", FieldType::String, 8)};
        EXPECT_TRUE(pack_fields(s).ok());
        EXPECT_TRUE(save_schema("db", name, s).ok());
        std::string raw;
        for (int n = 1; n <= rows; ++n) {
            RowImage row(s.row_size);
            set_int(row, s.fields[0], n);
            set_text(row, s.fields[1], "r" + std::to_string(n));
            raw += row.bytes();
        }
        write_bytes(table_file(name + ".data"), raw + tail);
        return s;
    }

    uint64_t last_affected_ = 0;
};

}  // namespace vok::sql::test
