// Placeholder until the index files land: no table has an index.
#include "sql/secondary_index.h"

namespace vok::sql {

// Both key functions return value-initialized results; index_key_for gives an empty optional for
// every row, as if the named field were not in the schema.
IndexKey index_key_of(const FieldDef&, const RowImage&) { return {}; }
std::optional<IndexKey> index_key_for(const TableSchema&, std::string_view, const RowImage&) { return {}; }
// No index is reported for any table, so callers that check index_exists first never reach the
// lookups below.
bool index_exists(std::string_view, std::string_view, std::string_view) { return false; }
bool index_is_unique(std::string_view, std::string_view, std::string_view) { return false; }
std::vector<std::string> table_indexes(std::string_view, std::string_view, const TableSchema&) { return {}; }
// Building is refused while dropping reports success, so removing a table's indexes never fails
// here.
Status build_index(std::string_view, std::string_view, std::string_view, const TableSchema&) {
    return Status::failure("indexes are not built yet");
}
Status drop_index(std::string_view, std::string_view, std::string_view) { return Status::success(); }
// Lookups, counts and ordered scans fail rather than return no rows, so a caller cannot take a
// missing index for an empty match.
Result<std::vector<IndexHit>> index_lookup(std::string_view, std::string_view, std::string_view, const IndexKey&,
                                           size_t) {
    return Status::failure("no index");
}
Result<uint64_t> index_count(std::string_view, std::string_view, std::string_view, const IndexKey&) {
    return Status::failure("no index");
}
Status scan_index_in_order(std::string_view, std::string_view, std::string_view, bool,
                           const std::function<bool(const IndexHit&)>&) {
    return Status::failure("no index");
}
// Changes are accepted and dropped, and unique_check finds no conflict for any row.
Status add_index_deltas(std::string_view, std::string_view, const TableSchema&, const RowImage*, const RowImage*,
                        uint64_t, RowStamp, RowStamp) {
    return Status::success();
}
Status flush_index_deltas() { return Status::success(); }
void discard_index_deltas(std::string_view, std::string_view) {}
Result<std::optional<std::string>> unique_check(std::string_view, std::string_view, const TableSchema&,
                                                const RowImage*, const RowImage&) {
    return std::optional<std::string>();
}

}  // namespace vok::sql
