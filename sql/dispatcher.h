// The batch entry of the engine: one SQL text, run statement by statement
// under the process-wide engine lock, each routed by its leading words.
#pragma once

#include <mutex>
#include <string_view>

#include "sql/session.h"

namespace vok::sql {

// One statement as handlers see it: the text as written (names and
// literals keep their case) and a lower-cased copy the routes test.
struct Statement {
    std::string_view text;
    std::string_view lowered;
};

// Serialises every batch of every session, and the configuration step of
// opening an engine.
std::mutex& engine_lock();

// Runs the statements of `text` in the session; stops at the first one
// that records an error. 0 when the batch ended without one.
int run_batch(SqlSession& session, std::string_view text);

// Answers a statement kind that later work adds with one line naming it
// ("ERROR: <kind> is not supported yet"), an error that stops the batch.
void answer_not_supported_yet(SqlSession& session, const Statement& statement, std::string_view kind);

// Refuses a statement: the engine log line with the reason, then the
// line the user sees, an error that stops the batch.
void refuse(SqlSession& session, const Statement& statement, std::string_view reason, std::string_view line);

// Routes one statement: the account check, then its handler.
void dispatch(SqlSession& session, const Statement& statement);

}  // namespace vok::sql
