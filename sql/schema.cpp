// Column types and the schema file.
#include "sql/schema.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "sql/byte_order.h"
#include "sql/engine_log.h"
#include "sql/file_commit.h"
#include "sql/limits.h"
#include "sql/read_cache.h"
#include "sql/secondary_index.h"
#include "sql/small_files.h"
#include "sql/statement_text.h"
#include "sql/table_paths.h"
#include "sql/table_recovery.h"

namespace vok::sql {

namespace {

// Filled by read_schema with the header's row size and field count from decode_schema, or with
// zeros when the file itself could not be read.
constexpr const char* kLogInvalidStruct = "invalid struct db=%s tbl=%s path=%s row_size=%u field_cnt=%u";

// Type names of column definitions, lower case.
struct TypeName {
    std::string_view name;
    FieldType type;
};

// Every spelling that names a type. parse_column_type lower-cases the written name and compares it
// with each entry, so an entry can only match if it is lower case. Several spellings share one
// type: "varchar" and "char" both give STRING, and "timestamp" gives DATETIME.
constexpr TypeName kTypeNames[] = {
    {"int", FieldType::Int},           {"integer", FieldType::Int},         {"smallint", FieldType::Int},
    {"tinyint", FieldType::Int},       {"bigint", FieldType::BigInt},       {"int64", FieldType::BigInt},
    {"float", FieldType::Float},       {"real", FieldType::Float},          {"double", FieldType::Double},
    {"decimal", FieldType::Decimal},   {"numeric", FieldType::Decimal},     {"string", FieldType::String},
    {"varchar", FieldType::String},    {"char", FieldType::String},         {"nvarchar", FieldType::String},
    {"text", FieldType::Text},         {"mediumtext", FieldType::Text},     {"longtext", FieldType::LongText},
    {"date", FieldType::Date},         {"time", FieldType::Time},           {"datetime", FieldType::DateTime},
    {"timestamp", FieldType::DateTime},
};

// Display names by type code; STRING and DECIMAL add their sizes.
constexpr const char* kDisplayNames[] = {"INT",      "FLOAT", "DOUBLE", "STRING",   "TEXT",  "LONGTEXT",
                                         "DATE",     "TIME",  "DATETIME", "BIGINT", "DECIMAL"};
// kDisplayNames is indexed by the numeric type code, so its order must follow FieldType, and a new
// code without a name stops the build here.
static_assert(std::size(kDisplayNames) == kMaxTypeCode + 1);

// STRING shows size - 1 because its size in the row counts the terminator, so a field of size 21
// shows as STRING(20).
constexpr const char* kStringDisplayFormat = "STRING(%u)";
constexpr const char* kDecimalDisplayFormat = "DECIMAL(%d,%d)";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A run of decimal digits small enough not to overflow; nothing otherwise.
std::optional<uint32_t> parse_small_number(std::string_view s) {
    // Blanks around the digits are allowed, so " 20 " gives 20. An empty text, such as the part
    // before the comma of "(,2)", gives nothing.
    s = trim(s);
    // Nine digits reach at most 999999999, which fits in uint32_t, so the loop below cannot
    // overflow. A tenth digit is refused outright, even in "0000000001".
    if (s.empty() || s.size() > 9) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// A name slot: the text up to the terminator, which must be inside it.
std::optional<std::string> read_name_slot(const char* slot) {
    // The search is bounded by the slot, so a slot with no zero byte is refused instead of being
    // read past its end.
    const void* nul = std::memchr(slot, 0, kNameSlotBytes);
    if (!nul) return std::nullopt;
    return std::string(slot, static_cast<const char*>(nul));
}

void write_name_slot(std::string& out, std::string_view name) {
    // The slot starts all zero and at most kMaxNameBytes bytes are copied, so a longer name is
    // cut. The bytes after it stay zero, which gives read_name_slot its terminator as long as
    // kMaxNameBytes is below kNameSlotBytes.
    char slot[kNameSlotBytes] = {};
    std::memcpy(slot, name.data(), name.size() < kMaxNameBytes ? name.size() : kMaxNameBytes);
    out.append(slot, kNameSlotBytes);
}

bool name_fits(std::string_view name) {
    // A zero byte inside a name would end it early when read back, so such a name does not fit. An
    // empty name passes here; validate_schema refuses empty names only for fields.
    return name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<size_t> TableSchema::find_field(std::string_view field_name) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field_name) return i;
    return std::nullopt;
}

bool is_text_type(FieldType type) {
    switch (type) {
        case FieldType::String:
        case FieldType::Text:
        case FieldType::LongText:
        case FieldType::Date:
        case FieldType::Time:
        case FieldType::DateTime: return true;
        default: return false;
    }
}

bool is_long_text_type(FieldType type) { return type == FieldType::Text || type == FieldType::LongText; }

uint32_t default_field_size(FieldType type) {
    switch (type) {
        case FieldType::Int:
        case FieldType::Float: return 4;
        case FieldType::Double:
        case FieldType::BigInt:
        case FieldType::Decimal: return 8;
        case FieldType::String: return kDefaultStringSize;
        case FieldType::Text: return kTextSize;
        case FieldType::LongText: return kLongTextSize;
        case FieldType::Date: return kDateSize;
        case FieldType::Time: return kTimeSize;
        case FieldType::DateTime: return kDateTimeSize;
    }
    return 0;
}

// Worked examples: "VARCHAR(20)" gives STRING of size 21, and "decimal(10, 2)" gives DECIMAL with
// precision 10 and scale 2 if both are within the limits. "int(11)" parses 11 and ignores it,
// leaving size 4. "int(1,2)" gives nothing, because only DECIMAL takes two numbers.
std::optional<ColumnType> parse_column_type(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > kMaxTypeNameBytes) return std::nullopt;

    std::string_view name = text;
    std::optional<uint32_t> first;
    std::optional<uint32_t> second;
    size_t open = text.find('(');
    if (open != std::string_view::npos) {
        // The closing parenthesis must end the text, so anything written after it makes the whole
        // type invalid.
        if (text.back() != ')') return std::nullopt;
        name = trim(text.substr(0, open));
        // Drops both the "(" and the final ")". For "char(5)", with size 7 and open 4, this is
        // substr(5, 1), which is "5".
        std::string_view inside = text.substr(open + 1, text.size() - open - 2);
        size_t comma = inside.find(',');
        first = parse_small_number(inside.substr(0, comma));
        if (!first) return std::nullopt;
        if (comma != std::string_view::npos) {
            second = parse_small_number(inside.substr(comma + 1));
            if (!second) return std::nullopt;
        }
    }
    std::string lower = lower_ascii(name);
    const TypeName* found = nullptr;
    for (const TypeName& t : kTypeNames)
        if (t.name == lower) found = &t;
    if (!found) return std::nullopt;

    ColumnType column;
    column.type = found->type;
    column.size = default_field_size(found->type);
    if (found->type == FieldType::Decimal) {
        // Missing numbers take the defaults, so "decimal" alone and "decimal(p)" still go through
        // the range checks below. Those checks hold the scale to its own limit and to the
        // precision.
        uint32_t precision = first ? *first : kDefaultDecimalPrecision;
        uint32_t scale = second ? *second : kDefaultDecimalScale;
        if (precision < 1 || precision > kMaxDecimalPrecision) return std::nullopt;
        if (scale > kMaxDecimalScale || scale > precision) return std::nullopt;
        column.precision = static_cast<uint8_t>(precision);
        column.scale = static_cast<uint8_t>(scale);
        return column;
    }
    // A second number is accepted only for DECIMAL. For every other type the first number is
    // parsed but only STRING uses it.
    if (second) return std::nullopt;
    if (found->type == FieldType::String && first) {
        if (*first < 1 || *first > kMaxStringLength) return std::nullopt;
        // One byte more than the written length, for the terminator: STRING(20) takes 21 bytes.
        column.size = *first + 1;
    }
    return column;
}

std::string type_display_name(const FieldDef& field) {
    uint32_t code = static_cast<uint32_t>(field.type);
    if (code > kMaxTypeCode) return "?";
    char text[48];
    // A STRING of size 1 or 0 has no length to show and falls through to plain "STRING".
    if (field.type == FieldType::String && field.size > 1) {
        std::snprintf(text, sizeof text, kStringDisplayFormat, field.size - 1);
        return text;
    }
    if (field.type == FieldType::Decimal) {
        std::snprintf(text, sizeof text, kDecimalDisplayFormat, field.precision, field.scale);
        return text;
    }
    return kDisplayNames[code];
}

Status pack_fields(TableSchema& schema) {
    // The running sum is 64-bit, so many large sizes cannot wrap before the limit check. Sizes 4,
    // 21 and 8 get offsets 0, 4 and 25 and a row size of 33. On failure, the offsets up to the
    // failing field are already changed and row_size keeps its old value.
    uint64_t offset = 0;
    for (FieldDef& field : schema.fields) {
        field.offset = static_cast<uint32_t>(offset);
        offset += field.size;
        if (offset > kMaxRowSize) return Status::failure("row size exceeds the limit");
    }
    schema.row_size = static_cast<uint32_t>(offset);
    return Status::success();
}

Status validate_schema(const TableSchema& schema) {
    if (schema.fields.empty() || schema.fields.size() > kMaxFields) return Status::failure("field count out of range");
    if (schema.row_size < 1 || schema.row_size > kMaxRowSize) return Status::failure("row size out of range");
    if (!name_fits(schema.name)) return Status::failure("table name does not fit");
    uint64_t previous_end = 0;
    for (const FieldDef& field : schema.fields) {
        // Fields are checked in order and the first failure is returned. An empty table name is
        // allowed, but an empty field name is not.
        if (field.name.empty() || !name_fits(field.name)) return Status::failure("bad field name");
        if (static_cast<uint32_t>(field.type) > kMaxTypeCode) return Status::failure("bad type code");
        if (field.size == 0 || field.size > kFieldSizeMask) return Status::failure("bad field size");
        if (field.offset > schema.row_size || schema.row_size - field.offset < field.size)
            return Status::failure("field outside the row");
        // Fields must appear in rising offset order without overlapping; gaps between them are
        // allowed.
        if (field.offset < previous_end) return Status::failure("fields overlap");
        previous_end = uint64_t{field.offset} + field.size;
    }
    return Status::success();
}

std::string encode_schema(const TableSchema& schema) {
    std::string out;
    out.reserve(kSchemaHeaderBytes + schema.fields.size() * kFieldRecordBytes);
    write_name_slot(out, schema.name);
    append_u32(out, schema.row_size);
    append_u32(out, static_cast<uint32_t>(schema.fields.size()));
    for (const FieldDef& field : schema.fields) {
        write_name_slot(out, field.name);
        append_u32(out, static_cast<uint32_t>(field.type));
        append_u32(out, field.offset);
        // The size keeps only the bits of kFieldSizeMask, and the flag takes kAutoSnowflakeBit.
        // save_schema has already refused sizes above the mask through validate_schema.
        append_u32(out, (field.size & kFieldSizeMask) | (field.auto_snowflake ? kAutoSnowflakeBit : 0));
        out += static_cast<char>(field.precision);
        out += static_cast<char>(field.scale);
        // Precision, scale and two zero bytes complete the 48-byte record; they are written for
        // every type and stay 0 unless set.
        out.append(2, '\0');
    }
    return out;
}

DecodedSchema decode_schema(std::string_view bytes) {
    DecodedSchema result;
    if (bytes.size() < kSchemaHeaderBytes) {
        result.problem = "schema file too short";
        return result;
    }
    // The header numbers are stored in the result before any other check, so the log line for a
    // rejected file still shows them.
    result.row_size = load_u32(bytes.data() + 32);
    result.field_count = load_u32(bytes.data() + 36);
    uint32_t count = result.field_count;
    if (count < 1 || count > kMaxFields) {
        result.problem = "field count out of range";
        return result;
    }
    std::optional<std::string> table_name = read_name_slot(bytes.data());
    if (!table_name) {
        result.problem = "table name not terminated";
        return result;
    }

    // Legacy 44-byte records are chosen only when three things hold: the bytes are not exactly
    // count 48-byte records, they split evenly into 44-byte records, and they hold at least count
    // of them. With 3 fields, 144 bytes read as the current form and 132 bytes as the legacy one.
    size_t rest = bytes.size() - kSchemaHeaderBytes;
    size_t record_bytes = kFieldRecordBytes;
    if (rest != count * kFieldRecordBytes && rest % kLegacyFieldRecordBytes == 0 &&
        rest / kLegacyFieldRecordBytes >= count)
        record_bytes = kLegacyFieldRecordBytes;
    if (rest < count * record_bytes) {
        result.problem = "schema file too short for its fields";
        return result;
    }

    TableSchema schema;
    schema.name = std::move(*table_name);
    schema.row_size = result.row_size;
    schema.fields.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const char* record = bytes.data() + kSchemaHeaderBytes + i * record_bytes;
        std::optional<std::string> field_name = read_name_slot(record);
        if (!field_name) {
            result.problem = "field name not terminated";
            return result;
        }
        FieldDef field;
        field.name = std::move(*field_name);
        field.type = static_cast<FieldType>(load_u32(record + 32));
        field.offset = load_u32(record + 36);
        uint32_t size_word = load_u32(record + 40);
        field.size = size_word & kFieldSizeMask;
        field.auto_snowflake = (size_word & kAutoSnowflakeBit) != 0;
        // Legacy records end before byte 44, so their precision and scale stay 0.
        if (record_bytes == kFieldRecordBytes) {
            field.precision = static_cast<uint8_t>(record[44]);
            field.scale = static_cast<uint8_t>(record[45]);
        }
        schema.fields.push_back(std::move(field));
    }
    // Offsets, sizes, names and type codes are checked only after every record is read, by the
    // same rules save_schema applies before writing.
    if (Status s = validate_schema(schema); !s.ok()) {
        result.problem = s.message();
        return result;
    }
    result.schema = std::move(schema);
    return result;
}

namespace {

// Schemas read by reading batches since the last change, by the path of
// their t.struct.
std::unordered_map<std::string, std::optional<TableSchema>> cached_schemas;
uint64_t schemas_filled_under = 0;

Result<std::optional<TableSchema>> read_schema(std::string_view database, std::string_view table) {
    // The steps run in a fixed order: recover the table files, read the file up to
    // kMaxSchemaFileBytes, decode, then settle stale indexes. A read or decode failure is logged
    // and returned. A file that is not there gives an empty optional, which is not a failure.
    std::string path = table_file_path(database, table, kStructExt);
    std::string db(database);
    std::string tbl(table);
    // Every statement reads the schema before the rest of the table, so a
    // change a killed process left half done is settled here first.
    if (Status s = recover_table_files(database, table); !s.ok()) return s;
    Result<std::optional<std::string>> bytes = read_small_file(path, kMaxSchemaFileBytes);
    if (!bytes.ok()) {
        engine_log(kLogInvalidStruct, db.c_str(), tbl.c_str(), path.c_str(), 0u, 0u);
        return bytes.status();
    }
    if (!bytes.value()) return std::optional<TableSchema>();
    DecodedSchema decoded = decode_schema(**bytes);
    if (!decoded.schema) {
        engine_log(kLogInvalidStruct, db.c_str(), tbl.c_str(), path.c_str(), decoded.row_size,
                   decoded.field_count);
        return Status::failure("invalid schema " + path + ": " + decoded.problem);
    }
    // Indexes a killed batch left behind their table are rebuilt; until
    // that works the table still reads, and lookups of its stale indexes
    // are refused.
    (void)recover_table_indexes(database, table, *decoded.schema);
    return std::optional<TableSchema>(std::move(*decoded.schema));
}

}  // namespace

Result<std::optional<TableSchema>> load_schema(std::string_view database, std::string_view table) {
    if (!read_cache_enabled()) return read_schema(database, table);
    auto& cache = fresh_cache(cached_schemas, schemas_filled_under);
    // By path: the next batch may run in another data directory.
    std::string key = table_file_path(database, table, kStructExt);
    // An empty optional is cached just like a schema, so a missing table is also answered from
    // here.
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    Result<std::optional<TableSchema>> schema = read_schema(database, table);
    // Reading may have recovered the table, which starts a new generation.
    if (schema.ok()) fresh_cache(cached_schemas, schemas_filled_under).emplace(std::move(key), *schema);
    return schema;
}

Status save_schema(std::string_view database, std::string_view table, const TableSchema& schema) {
    if (Status s = validate_schema(schema); !s.ok()) return s;
    std::string path = table_file_path(database, table, kStructExt);
    if (path.empty()) return Status::failure("bad table path");
    return replace_file_atomically(path, encode_schema(schema));
}

}  // namespace vok::sql
