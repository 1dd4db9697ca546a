// Unique indexes: whether a new value of a unique field is held by
// another live row already.
#include "sql/index_files.h"

namespace vok::sql {

Result<std::optional<std::string>> unique_check(std::string_view database, std::string_view table,
                                                const TableSchema& schema, const RowImage* old_row,
                                                const RowImage& new_row) {
    std::optional<StoredTexts> texts;
    for (const TableIndex& index : cached_table_indexes(database, table, schema)) {
        if (!index.unique) continue;
        std::optional<IndexFields> fields = resolve_index_fields(schema, index.field);
        if (!fields || fields->fields.size() != 1) continue;
        size_t f = fields->fields[0];
        const FieldDef& field = schema.fields[f];
        if (old_row && index_fields_unchanged(schema, *fields, *old_row, new_row)) continue;
        IndexKey key = index_key_of(field, new_row);
        if (is_empty_text_key(key)) continue;
        // A key of a field longer than 32 bytes is a prefix: candidates
        // are compared by their full text, a few at a time.
        bool exact = field.size <= kIndexKeyBytes || !is_text_type(field.type);
        std::string_view mine = get_text(new_row, field);
        bool duplicate = false;
        Status failure = Status::success();
        Status s = visit_index_rows(database, table, index.field, key, key.text_hash, [&](const IndexHit& hit,
                                                                                             bool pending) {
            // A row a pending delta gave the value may not hold it on disk
            // yet: its key and its 64-bit hash of the whole text are taken
            // for the value.
            if (exact || pending) {
                duplicate = true;
                return false;
            }
            if (!texts) {
                Result<StoredTexts> opened = StoredTexts::open(database, table, schema);
                if (!opened.ok()) {
                    failure = opened.status();
                    return false;
                }
                texts.emplace(std::move(opened.value()));
            }
            if (texts->fixed()) {
                duplicate = true;
                return false;
            }
            Result<std::optional<std::string>> other = texts->text(hit.row_id, f);
            if (!other.ok()) {
                failure = other.status();
                return false;
            }
            duplicate = other.value() && *other.value() == mine;
            return !duplicate;
        });
        if (!s.ok()) return s;
        if (!failure.ok()) return failure;
        if (duplicate) return std::optional<std::string>(field.name);
    }
    return std::optional<std::string>();
}

}  // namespace vok::sql
