// The small files a batch leaves beside the data, for whoever looks after
// a crash: the breadcrumb log of phases, the flag present while a writing
// batch runs, and the audit log of writing batches.
#pragma once

#include <string>
#include <string_view>

#include "sql/session.h"

namespace vok::sql {

// Appends "[time] phase=%s detail=%s" to D/_crash_breadcrumbs.log, at most
// once per kBreadcrumbIntervalMs unless the detail begins with "!".
void write_breadcrumb(std::string_view phase, std::string_view detail);

// D/_idx_dirty.flag ("db=%s\nsql=%.160s\n") for as long as the object
// lives: a flag found at start names the batch that did not finish.
class DirtyFlag {
public:
    DirtyFlag(std::string_view database, std::string_view sql);
    ~DirtyFlag();
    DirtyFlag(const DirtyFlag&) = delete;
    DirtyFlag& operator=(const DirtyFlag&) = delete;

private:
    std::string path_;
};

// Appends "[time] user=%s db=%s result=%s sql=%s" to D/audit/audit.log.
void write_audit_line(const SqlSession& session, std::string_view sql);

}  // namespace vok::sql
