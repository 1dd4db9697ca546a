// Feeds arbitrary bytes to the readers of secondary index files: as the
// manifest and the segments of two indexes of a small table, then looks
// keys up, counts them, scans in key order both ways, checks uniqueness,
// records and writes deltas and compacts. Whatever the files hold, every
// operation must answer or fail without a crash, and a lookup must only
// give rows of the table.
//
// Input: byte 0 chooses the layout. With bit 7 set, the manifest is taken
// raw from the next (byte 1) bytes; otherwise it is a well-formed manifest
// listing (byte 0 & 15) segments with ids 1, 2, ... The rest of the input
// is cut into that many segment files (the same bytes for both indexes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "sql/config.h"
#include "sql/file_commit.h"
#include "sql/index_files.h"
#include "sql/insert_batch.h"
#include "sql/secondary_index.h"
#include "sql/table_files.h"
#include "../sql_fields.h"

namespace {

using namespace vok::sql;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_index_files: %s\n", what);
    std::abort();
}

using vok::sql::test::field;

constexpr uint64_t kRows = 12;

// A data directory of this process with table db.t (n INT, s STRING(40))
// of twelve rows.
const TableSchema& setup() {
    static const TableSchema schema = [] {
        namespace fs = std::filesystem;
        fs::path dir = fs::temp_directory_path() /
                       ("vok_fuzz_index_" + std::to_string(platform::unix_time_milliseconds()));
        fs::create_directories(dir / "db");
        EngineConfig config;
        config.data_dir = dir.string();
        config.sync_mode = SyncMode::Off;
        install_engine_config(config);
        TableSchema s;
        s.name = "t";
        s.fields = {field("n", FieldType::Int, 4), field("s", FieldType::String, 41)};
        if (!pack_fields(s).ok() || !create_table_files("db", "t", s, TableDefaults{}).ok()) fault("no table");
        Result<InsertBatch> batch = InsertBatch::open("db", "t", s);
        if (!batch.ok()) fault("no insert batch");
        for (uint64_t k = 1; k <= kRows; ++k) {
            RowImage row(s.row_size);
            set_int(row, s.fields[0], static_cast<int32_t>(k % 5));
            set_text(row, s.fields[1], std::string(33, 'p') + std::to_string(k % 4));
            if (!batch->append(row).ok()) fault("no row");
        }
        if (!batch->finish().ok()) fault("no finish");
        return s;
    }();
    return schema;
}

void write_files(std::string_view field, const std::string& manifest, const std::vector<std::string>& segments) {
    IndexPaths paths = index_paths("db", "t", field);
    (void)replace_file_atomically(paths.manifest, manifest);
    (void)replace_file_atomically(paths.unique_marker, "1");
    for (size_t i = 0; i < segments.size(); ++i)
        (void)replace_file_atomically(paths.segment(static_cast<uint32_t>(i + 1)), segments[i]);
}

void exercise(const TableSchema& schema, std::string_view field, const std::vector<std::string>& segments) {
    // Keys of the table's rows and keys found in the input.
    std::vector<IndexKey> keys;
    RowImage row(schema.row_size);
    for (int32_t n = 0; n < 6; ++n) {
        set_int(row, schema.fields[0], n);
        set_text(row, schema.fields[1], std::string(33, 'p') + std::to_string(n));
        keys.push_back(*index_key_for(schema, field, row));
    }
    for (const std::string& segment : segments)
        if (segment.size() >= kIndexEntryBytes) {
            IndexEntry entry = decode_index_entry(segment.data());
            keys.push_back(IndexKey{entry.key, entry.text_hash});
        }
    for (const IndexKey& key : keys) {
        Result<std::vector<IndexHit>> hits = index_lookup("db", "t", field, key, 0);
        if (hits.ok())
            for (const IndexHit& hit : *hits)
                if (hit.row_id == 0 || hit.row_id > kRows) fault("a lookup gave a row the table does not have");
        (void)index_count("db", "t", field, key);
    }
    for (bool descending : {false, true}) {
        uint64_t visited = 0;
        (void)scan_index_in_order("db", "t", field, descending, [&](const IndexHit& hit) {
            if (hit.row_id == 0 || hit.row_id > kRows) fault("a scan gave a row the table does not have");
            return ++visited < 10000;
        });
    }
    set_int(row, schema.fields[0], 3);
    (void)unique_check("db", "t", schema, nullptr, row);
    RowImage changed = row;
    set_int(changed, schema.fields[0], 4);
    (void)add_index_deltas("db", "t", schema, &row, &changed, 2, 10, 9);
    finish_index_batch(true);
    (void)compact_index("db", "t", field, schema);
    (void)index_lookup("db", "t", field, keys[0], 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TableSchema& schema = setup();
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    uint8_t layout = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    std::string manifest;
    size_t count = 0;
    if (layout & 0x80) {
        size_t length = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
        if (!input.empty()) input.remove_prefix(1);
        length = std::min(length, input.size());
        manifest = std::string(input.substr(0, length));
        input.remove_prefix(length);
        count = 3;
    } else {
        count = layout & 15;
        IndexManifest m;
        m.next_id = static_cast<uint32_t>(count + 1 + (layout >> 4));
        for (size_t i = 1; i <= count; ++i) m.segments.push_back(static_cast<uint32_t>(i));
        manifest = encode_manifest(m);
    }
    std::vector<std::string> segments;
    size_t piece = count ? input.size() / count : 0;
    for (size_t i = 0; i < count; ++i) {
        size_t length = i + 1 == count ? input.size() : piece;
        segments.emplace_back(input.substr(0, length));
        input.remove_prefix(length);
    }
    for (std::string_view field : {"n", "s", "n~s"}) {
        write_files(field, manifest, segments);
        exercise(schema, field, segments);
        (void)drop_index("db", "t", field);
    }
    return 0;
}
