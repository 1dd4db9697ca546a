// Feeds arbitrary bytes to the readers of table files: as t.struct, as
// var-v2 and format-1 records (under a fixed schema of every type and
// under a schema read from the input itself), as t.defaults text and as a
// column type name. Every input must be read or refused without a crash;
// what was read must survive being written and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "sql/row_codec.h"
#include "sql/schema.h"
#include "sql/table_defaults.h"
#include "../sql_fields.h"

namespace {

using namespace vok::sql;

// Schemas from the input with larger rows are skipped: reading them is
// the same code, only slower.
constexpr uint32_t kMaxFuzzRowSize = 1 << 20;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_table_files: %s\n", what);
    std::abort();
}

// t.lob in memory.
class MemoryLob : public LobSink, public LobSource {
public:
    explicit MemoryLob(std::string bytes = {}) : bytes_(std::move(bytes)) {}
    std::optional<uint64_t> append(std::string_view bytes) override {
        uint64_t at = bytes_.size();
        bytes_.append(bytes);
        return at;
    }
    bool read(uint64_t offset, std::span<char> out) override {
        if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

private:
    std::string bytes_;
};

using vok::sql::test::field;

const TableSchema& every_type() {
    static const TableSchema schema = [] {
        TableSchema s;
        s.name = "fuzz";
        s.fields = {field("i", FieldType::Int, 4),         field("f", FieldType::Float, 4),
                    field("d", FieldType::Double, 8),      field("s", FieldType::String, 11),
                    field("t", FieldType::Text, 600),      field("lt", FieldType::LongText, 700),
                    field("dt", FieldType::Date, 11),      field("tm", FieldType::Time, 16),
                    field("dtt", FieldType::DateTime, 20), field("b", FieldType::BigInt, 8),
                    field("dec", FieldType::Decimal, 8),   field("one", FieldType::String, 1)};
        if (!pack_fields(s).ok() || !validate_schema(s).ok()) fault("fixed schema invalid");
        return s;
    }();
    return schema;
}

// The values of two images of the schema are the same (numbers by their
// bytes, texts up to their terminators).
void expect_same_values(const TableSchema& schema, const RowImage& a, const RowImage& b) {
    for (const FieldDef& f : schema.fields) {
        bool same = true;
        if (is_text_type(f.type)) same = get_text(a, f) == get_text(b, f);
        else if (f.type == FieldType::Int || f.type == FieldType::Float) same = get_int(a, f) == get_int(b, f);
        else same = get_bigint(a, f) == get_bigint(b, f);
        if (!same) fault("value changed by writing and reading again");
    }
}

void check_records(const TableSchema& schema, std::string_view record, FieldMask mask) {
    MemoryLob lob(std::string(900, 'L') + "end of the long texts");
    RowImage row;
    if (decode_var_v2(schema, record, row, &lob, mask).ok()) {
        if (row.size() != schema.row_size || row.used() > row.size()) fault("decoded image has the wrong size");
        MemoryLob again;
        std::string encoded;
        if (!encode_var_v2(schema, row, &again, encoded).ok()) fault("decoded row cannot be encoded");
        RowImage back;
        if (!decode_var_v2(schema, encoded, back, &again).ok()) fault("encoded row does not decode");
        expect_same_values(schema, row, back);
    }
    if (decode_trimmed(schema, record, row).ok()) {
        RowImage back;
        if (!decode_trimmed(schema, encode_trimmed(row), back).ok() || !(back == row))
            fault("format-1 record changed by writing and reading again");
    }
    (void)decode_fixed(schema, record, row);
}

void check_schema(std::string_view bytes) {
    DecodedSchema decoded = decode_schema(bytes);
    if (!decoded.schema) return;
    std::string encoded = encode_schema(*decoded.schema);
    DecodedSchema again = decode_schema(encoded);
    if (!again.schema || encode_schema(*again.schema) != encoded) fault("schema changed by writing and reading again");
    for (const FieldDef& f : decoded.schema->fields) (void)type_display_name(f);
}

void check_defaults(std::string_view text) {
    const TableSchema& schema = every_type();
    TableDefaults d = parse_defaults(schema, text);
    if (d.fields.size() != schema.fields.size()) fault("defaults do not match the schema");
    std::string written = format_defaults(schema, d);
    if (format_defaults(schema, parse_defaults(schema, written)) != written)
        fault("defaults changed by writing and reading again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: check_schema(input); break;
        case 1: {
            // A mask byte, then a record for the fixed schema.
            if (input.empty()) break;
            FieldMask mask = static_cast<unsigned char>(input[0]) & 1 ? kAllFields : static_cast<unsigned char>(input[0]);
            check_records(every_type(), input.substr(1), mask);
            break;
        }
        case 2: {
            // A two-byte length, that many bytes of t.struct, then a record.
            if (input.size() < 2) break;
            size_t length = static_cast<unsigned char>(input[0]) | static_cast<size_t>(static_cast<unsigned char>(input[1])) << 8;
            input.remove_prefix(2);
            if (length > input.size()) break;
            DecodedSchema decoded = decode_schema(input.substr(0, length));
            if (!decoded.schema || decoded.schema->row_size > kMaxFuzzRowSize) break;
            check_records(*decoded.schema, input.substr(length), kAllFields);
            break;
        }
        case 3: check_defaults(input); break;
        case 4: {
            std::optional<ColumnType> type = parse_column_type(input);
            if (type && (type->size == 0 || static_cast<uint32_t>(type->type) > kMaxTypeCode))
                fault("parsed type out of range");
            break;
        }
    }
    return 0;
}
